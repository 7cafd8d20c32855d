#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "app/runtime.h"

namespace drukvink {

// How often the update loop looks for a release.
inline constexpr std::chrono::hours kUpdateCheckPeriod{4};

// The first line of an error text, at most 200 characters of it.
[[nodiscard]] std::string short_error(std::string_view text);

// In the data directory: the version of an update that did not come up here, one line.
inline constexpr std::string_view kRefusedUpdateFile = "refused-update";

// Reads the refused version into the application: once an update failed to come up, it is not
// offered again. `failed_now` is the version that was just put back, if this start is the
// previous build started again; the user is told and it is recorded.
void load_refused_update(Runtime& runtime, const std::optional<std::string>& failed_now);

// Looks for a newer release, downloads it and offers the restart. Blocks the calling thread.
void check_for_update(Runtime& runtime);

// Installs the downloaded update, if one waits, and restarts the program.
void install_pending_update(Runtime& runtime);

// The tray's "update" item: install what waits, or look for a release on a thread of its own.
void update_menu_action(Runtime& runtime);

// Checks now and then every `period`, on a thread of its own.
void start_update_loop(Runtime& runtime, std::chrono::milliseconds period = kUpdateCheckPeriod);

}  // namespace drukvink
