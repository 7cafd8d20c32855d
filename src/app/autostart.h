#pragma once

#include <filesystem>
#include <string_view>

#include "app/runtime.h"

namespace drukvink {

// What start-up found out about starting at login.
enum class AutostartState {
    Active,    // the login item is enabled
    Rejected,  // enabling was refused and the user has not been told yet
    Declined,  // off, and nothing to tell
};

// "active", "rejected" or "declined".
[[nodiscard]] std::string_view autostart_state_text(AutostartState state);

// False for a program run from where it was built: a path component "target" or
// "node_modules", or a CMake build tree around it. Such a run never switches the login item on.
[[nodiscard]] bool is_packaged_path(const std::filesystem::path& executable);
// The same for the running executable; true when its path cannot be read.
[[nodiscard]] bool is_packaged();

// Switches the login item and answers whether it now is as asked. Stores the wish.
bool set_login_item(Runtime& runtime, bool enable);

// At start: decides whether to (re)enable the login item, records the start event and sets
// the visible mode.
AutostartState autostart_startup_step(Runtime& runtime);

// At the end of start-up: tells the user once that starting at login is refused.
void autostart_rejection_notice(Runtime& runtime, AutostartState state);

// The tray's check item.
void toggle_autostart(Runtime& runtime);

// The status page's retry; answers whether the login item is now enabled.
bool retry_autostart(Runtime& runtime);

}  // namespace drukvink
