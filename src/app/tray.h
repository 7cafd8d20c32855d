#pragma once

#include <string>
#include <string_view>

#include "app/runtime.h"
#include "shell/shell.h"

namespace drukvink {

inline constexpr std::string_view kTrayId = "main";

// The status line of the tray menu for a status.
[[nodiscard]] std::string_view tray_status_line(PrinterStatus status);

// The twelve entries of the tray menu, from the current state and the login item.
[[nodiscard]] shell::Menu build_tray_menu(Runtime& runtime);

// Creates the tray icon with its menu (a start-up step; failure stops the start).
[[nodiscard]] Result<void> create_tray_icon(Runtime& runtime);

// Rebuilds the whole menu on the main thread, later; the old one stays if that fails.
void refresh_tray_menu(Runtime& runtime);

// What a chosen tray menu item does.
void handle_menu_item(Runtime& runtime, const std::string& item_id);

}  // namespace drukvink
