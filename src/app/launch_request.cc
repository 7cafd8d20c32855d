/*
 * Maps a launch's arguments to one request, and a request to the tray menu item that carries it
 * out.
 */
#include "app/launch_request.h"

namespace drukvink {

LaunchRequest launch_request(const std::vector<std::string>& arguments) {
    // Arguments are scanned in order and the first recognised one wins: {"--show-log", "--stop"}
    // gives ShowLog, and unrecognised arguments are skipped.
    for (const auto& argument : arguments) {
        if (argument == kStopArgument) return LaunchRequest::Stop;
        if (argument == kShowLogArgument) return LaunchRequest::ShowLog;
        if (argument == kCheckForUpdatesArgument) return LaunchRequest::CheckForUpdates;
    }
    return LaunchRequest::Open;
}

std::optional<std::string> tray_item_for(LaunchRequest request) {
    switch (request) {
        case LaunchRequest::Stop:
            return "quit";
        case LaunchRequest::ShowLog:
            return "show-log";
        case LaunchRequest::CheckForUpdates:
            return "update";
        case LaunchRequest::Open:
            break;
    }
    return std::nullopt;
}

}  // namespace drukvink
