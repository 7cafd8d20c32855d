#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace drukvink {

// The login name of an account, from the password database.
[[nodiscard]] std::optional<std::string> account_name(uid_t uid);

// The user id of the account with this login name, from the password database.
[[nodiscard]] std::optional<uid_t> account_id(std::string_view name);

}  // namespace drukvink
