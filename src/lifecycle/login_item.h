#pragma once

#include "util/result.h"

namespace drukvink::lifecycle {

// The desktop's facility that starts the program when the user logs in.
class LoginItem {
public:
    virtual ~LoginItem() = default;
    virtual Result<void> enable() = 0;
    virtual Result<void> disable() = 0;
    [[nodiscard]] virtual Result<bool> is_enabled() = 0;
};

// Whether the login item is enabled; a failed query counts as not enabled.
[[nodiscard]] inline bool login_item_enabled(LoginItem& item) {
    return item.is_enabled().value_or(false);
}

}  // namespace drukvink::lifecycle
