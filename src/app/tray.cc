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

shell::Menu build_tray_menu(Runtime& app) {
    const auto [status, update_ready] =
        app.status().read([](const ShownState& s) { return std::pair(s.status, s.update_ready); });
    const std::string& name = app.config().name;
    shell::Menu menu;
    menu.push_back(item("title", fmt::format("{} Drukvink", name), false));
    menu.push_back(item("status", std::string(tray_status_line(status)), false));
    menu.push_back(separator());
    menu.push_back(item("show-window", "Toon venster"));
    menu.push_back(item("open-webapp", "Open Tronkveld"));
    menu.push_back(separator());
    menu.push_back(item("reregister", "Printer opnieuw registreren"));
    menu.push_back(item(
        "update", update_ready ? "Update gereed - opnieuw opstarten" : "Controleren op updates"));
    shell::MenuItem autostart = item("autostart", "Automatisch starten bij inloggen");
    autostart.kind = shell::MenuItem::Kind::Check;
    autostart.checked = lifecycle::login_item_enabled(app.login_item());
    menu.push_back(std::move(autostart));
    menu.push_back(item("show-log", "Toon logbestand\u2026"));
    menu.push_back(separator());
    menu.push_back(item("quit", "Stoppen"));
    return menu;
}

Result<void> create_tray_icon(Runtime& app) {
    return app.shell().create_tray(
        std::string(kTrayId), fmt::format("{} Drukvink", app.config().name), build_tray_menu(app));
}

void refresh_tray_menu(Runtime& app) {
    app.shell().post([&app] {
        if (!app.shell().has_tray(std::string(kTrayId))) {
            return;
        }
        if (auto set = app.shell().set_tray_menu(std::string(kTrayId), build_tray_menu(app));
            !set) {
            logging::log_line(fmt::format("Traymenu bijwerken mislukt: {}", set.error()));
        }
    });
}

void handle_menu_item(Runtime& app, const std::string& item_id) {
    const auto run = [](const std::function<void()>& action) {
        if (action) action();
    };
    if (item_id == "show-window") {
        show_status_window(app);
    } else if (item_id == "open-webapp") {
        (void)app.shell().open_url(app.config().base_url);
    } else if (item_id == "reregister") {
        run(app.setup().menu_actions.reregister);
    } else if (item_id == "update") {
        run(app.setup().menu_actions.update);
    } else if (item_id == "autostart") {
        run(app.setup().menu_actions.toggle_autostart);
    } else if (item_id == "show-log") {
        (void)app.shell().open_file(logging::log_file_path());
    } else if (item_id == "quit") {
        run(app.setup().menu_actions.quit);
    }
}

}  // namespace drukvink
