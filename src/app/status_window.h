#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "app/runtime.h"
#include "shell/shell.h"

namespace drukvink {

inline constexpr std::string_view kStatusWindowLabel = "status";
inline constexpr std::string_view kStatusEvent = "tronkveld:status";

// How the status window is created: hidden, so it can take its content's height first.
[[nodiscard]] shell::WindowSpec status_window_spec(const ProcessConfig& config);

// {"status", "message", "autostartActive", "autostartSupported", "trayShown"}.
[[nodiscard]] shell::Json status_payload(Runtime& runtime);
void emit_status(Runtime& runtime);

// Shows and focuses the window, creating it first when there is none.
void show_status_window(Runtime& runtime);
// The first reveal of the process; later calls do nothing.
void reveal_status_window(Runtime& runtime);

// The window's height for a page of this content height: 300 to 760, whole pixels up.
[[nodiscard]] double fit_window_target(double content_height);
// Sizes the window to its content and reveals it the first time.
void fit_window(Runtime& runtime, double content_height);

// The program lives on when the user closes the window: the window goes with its page (and
// what they took), and the user is told once per installation that the program goes on in the
// background and where to find it again. Answers whether the close is handled.
bool handle_close_request(Runtime& runtime, const std::string& label);

// The notice after the first close: where the window is found again, with a tray or without.
[[nodiscard]] std::string_view close_hint(bool tray_shown);

// The commands the status page calls: fit_window, request_status, open_web_app and (given)
// retry_autostart.
void register_window_commands(Runtime& runtime, std::function<bool()> retry_autostart);

}  // namespace drukvink
