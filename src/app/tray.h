#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/application.h"
#include "ipp/ipp_server.h"
#include "registration/print_queue.h"
#include "shell/shell.h"

namespace drukvink {

inline constexpr std::string_view kTrayId = "main";

// The status line of the tray menu for a status.
[[nodiscard]] std::string_view tray_status_line(PrinterStatus status);

// The twelve entries of the tray menu, from the current state and the login item.
[[nodiscard]] shell::Menu build_tray_menu(App& app);

// Creates the tray icon with its menu (a start-up step; failure stops the start).
[[nodiscard]] Result<void> create_tray_icon(App& app);

// Rebuilds the whole menu on the main thread, later; the old one stays if that fails.
void refresh_tray_menu(App& app);

// The service's hooks: listening, failures and every request.
void mark_printer_ready(App& app, std::uint16_t port);
void report_printer_problem(App& app, ipp::IppErrorKind kind, const std::string& message);
void log_ipp_request(std::uint16_t operation_id, std::size_t body_length);

// The print queue's registration ended: the printer is ready only with the queue in place, and
// a registration that failed is the status's problem until one succeeds.
void report_queue_registration(App& app, const Result<registration::QueueKind>& outcome);

// A body fit for a dialog: markup dropped, control characters and runs of white space made
// single spaces, at most 400 characters (then "…"), "Onbekende fout" when nothing is left.
[[nodiscard]] std::string clean_dialog_body(std::string_view body);

// Shows an error dialog on the main thread and returns at once.
void show_error_dialog(App& app, const std::string& title, std::string_view body);

// What a chosen tray menu item does.
void handle_menu_item(App& app, const std::string& item_id);

}  // namespace drukvink
