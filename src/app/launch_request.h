#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drukvink {

// What a launch asks of the program. The desktop entry's actions launch it with one of the
// arguments below, so a desktop without a tray still reaches the tray's items; a plain launch
// opens the status window.
enum class LaunchRequest { Open, Stop, ShowLog, CheckForUpdates };

inline constexpr std::string_view kStopArgument = "--stop";
inline constexpr std::string_view kShowLogArgument = "--show-log";
inline constexpr std::string_view kCheckForUpdatesArgument = "--check-updates";

// The request among the launch's arguments (the first one that names one); Open otherwise.
[[nodiscard]] LaunchRequest launch_request(const std::vector<std::string>& arguments);

// The tray menu item that does what the request asks; none for Open.
[[nodiscard]] std::optional<std::string> tray_item_for(LaunchRequest request);

}  // namespace drukvink
