/*
 * Builds the tray menu from the printer status, whether an update waits, and the login item's
 * state, creates the tray with it, rebuilds it on the desktop thread after changes, and routes
 * chosen item ids to their actions. The ids given to item() are the same strings handle_menu_item
 * compares against, so renaming one needs the other renamed too.
 */
#include "app/tray.h"

#include <fmt/format.h>

#include "app/status_window.h"
#include "logging/log.h"

namespace drukvink {
namespace {

shell::MenuItem item(std::string id, std::string text, bool enabled = true) {
    return {.kind = shell::MenuItem::Kind::Item,
            .id = std::move(id),
            .text = std::move(text),
            .enabled = enabled};
}

shell::MenuItem separator() {
    return {.kind = shell::MenuItem::Kind::Separator};
}

}  // namespace

std::string_view tray_status_line(PrinterStatus status) {
    switch (status) {
        case PrinterStatus::Ready:
            return "Printer actief";
        case PrinterStatus::Error:
            return "Probleem - klik voor details";
        case PrinterStatus::Starting:
        default:
            return "Opstarten\u2026";
    }
}

shell::Menu build_tray_menu(Runtime& runtime) {
    // Both fields are copied in one locked read, so the status line and the update entry come from
    // the same moment; the login item is read afterwards, outside the model's lock.
    const auto [status, update_ready] = runtime.status().read(
        [](const ShownState& s) { return std::pair(s.status, s.update_ready); });
    const std::string& name = runtime.config().name;
    shell::Menu menu;
    menu.push_back(item("title", fmt::format("{} Drukvink", name), false));
    menu.push_back(item("status", std::string(tray_status_line(status)), false));
    menu.push_back(separator());
    menu.push_back(item("show-window", "Toon venster"));
    menu.push_back(item("open-webapp", "Open Tronkveld"));
    menu.push_back(separator());
    menu.push_back(item("reregister", "Printer opnieuw registreren"));
    // The entry keeps the id "update" in both wordings; handle_menu_item runs the same action
    // either way, and that action chooses between installing and checking.
    menu.push_back(item(
        "update", update_ready ? "Update gereed - opnieuw opstarten" : "Controleren op updates"));
    shell::MenuItem autostart = item("autostart", "Automatisch starten bij inloggen");
    autostart.kind = shell::MenuItem::Kind::Check;
    autostart.checked = lifecycle::login_item_enabled(runtime.login_item());
    menu.push_back(std::move(autostart));
    menu.push_back(item("show-log", "Toon logbestand\u2026"));
    menu.push_back(separator());
    menu.push_back(item("quit", "Stoppen"));
    return menu;
}

Result<void> create_tray_icon(Runtime& runtime) {
    return runtime.shell().create_tray(std::string(kTrayId),
                                       fmt::format("{} Drukvink", runtime.config().name),
                                       build_tray_menu(runtime));
}

void refresh_tray_menu(Runtime& runtime) {
    // The rebuild is posted because callers may be on any thread; if the tray is gone by the time
    // the task runs, nothing is rebuilt and nothing is logged.
    runtime.shell().post([&runtime] {
        if (!runtime.shell().has_tray(std::string(kTrayId))) {
            return;
        }
        if (auto set =
                runtime.shell().set_tray_menu(std::string(kTrayId), build_tray_menu(runtime));
            !set) {
            logging::log_line(fmt::format("Traymenu bijwerken mislukt: {}", set.error()));
        }
    });
}

void handle_menu_item(Runtime& runtime, const std::string& item_id) {
    // Menu actions are optional callbacks; an empty one makes its item do nothing instead of
    // throwing std::bad_function_call.
    const auto run = [](const std::function<void()>& action) {
        if (action) action();
    };
    if (item_id == "show-window") {
        show_status_window(runtime);
    } else if (item_id == "open-webapp") {
        (void)runtime.shell().open_url(runtime.config().base_url);
    } else if (item_id == "reregister") {
        run(runtime.setup().menu_actions.reregister);
    } else if (item_id == "update") {
        run(runtime.setup().menu_actions.update);
    } else if (item_id == "autostart") {
        run(runtime.setup().menu_actions.toggle_autostart);
    } else if (item_id == "show-log") {
        (void)runtime.shell().open_file(logging::log_file_path());
    } else if (item_id == "quit") {
        run(runtime.setup().menu_actions.quit);
    }
}

}  // namespace drukvink
