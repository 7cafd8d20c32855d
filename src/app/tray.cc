#include "app/tray.h"

#include <fmt/format.h>

#include "app/status_window.h"
#include "ipp/codec.h"
#include "logging/log.h"
#include "telemetry/queue.h"
#include "util/utf8.h"

namespace drukvink {
namespace {

constexpr std::size_t kMaxDialogBodyChars = 400;

shell::MenuItem item(std::string id, std::string text, bool enabled = true) {
    return {.kind = shell::MenuItem::Kind::Item,
            .id = std::move(id),
            .text = std::move(text),
            .enabled = enabled};
}

shell::MenuItem separator() {
    return {.kind = shell::MenuItem::Kind::Separator};
}

// The operation's name for the log; "onbekend" for one the service does not know.
std::string_view logged_operation_name(std::uint16_t operation_id) {
    const std::string_view name = ipp::operation_name(operation_id);
    return name.empty() ? "onbekend" : name;
}

std::string_view problem_code(ipp::IppErrorKind kind) {
    switch (kind) {
        case ipp::IppErrorKind::Startup:
            return "ipp.startup";
        case ipp::IppErrorKind::Request:
            return "ipp.request";
        case ipp::IppErrorKind::Busy:
            return "ipp.busy";
        case ipp::IppErrorKind::Expired:
            return "ipp.job_expired";
        case ipp::IppErrorKind::Spool:
        default:
            return "print.failed_spool";
    }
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

shell::Menu build_tray_menu(App& app) {
    const auto [status, update_ready] =
        app.with_state([](const AppState& s) { return std::pair(s.status, s.update_ready); });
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

Result<void> create_tray_icon(App& app) {
    return app.shell().create_tray(
        std::string(kTrayId), fmt::format("{} Drukvink", app.config().name), build_tray_menu(app));
}

void refresh_tray_menu(App& app) {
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

void mark_printer_ready(App& app, std::uint16_t port) {
    logging::log_line(fmt::format("IPP server luistert op poort {} (IPv4 + IPv6)", port));
    app.with_state([](AppState& s) {
        s.listening = true;
        s.service_problem.clear();
        settle_status(s);
    });
    refresh_tray_menu(app);
    emit_status(app);
}

void report_queue_registration(App& app, const Result<registration::QueueKind>& outcome) {
    const bool changed = app.with_state([&](AppState& s) {
        const auto before = std::pair(s.status, s.message);
        s.queue_registered = outcome.has_value();
        s.registration_problem =
            outcome ? std::string()
                    : fmt::format("Printer niet geregistreerd: {}", outcome.error());
        settle_status(s);
        return before != std::pair(s.status, s.message);
    });
    if (changed) {
        refresh_tray_menu(app);
        emit_status(app);
    }
}

void report_printer_problem(App& app, ipp::IppErrorKind kind, const std::string& message) {
    logging::log_line(fmt::format("IPP serverfout: {}", message));
    telemetry::record_event(telemetry::TelemetryEventType::Error, problem_code(kind), message,
                            nlohmann::json::object(), true);
    // Once the service listens, later failures are only logged and recorded.
    const bool changed = app.with_state([&](AppState& s) {
        if (s.listening) {
            return false;
        }
        s.service_problem = message;
        settle_status(s);
        return true;
    });
    if (!changed) {
        return;
    }
    refresh_tray_menu(app);
    emit_status(app);
    show_error_dialog(app, fmt::format("{} - Fout", app.config().name),
                      fmt::format("De printserver kon niet starten: {}", message));
}

void log_ipp_request(std::uint16_t operation_id, std::size_t body_length) {
    logging::log_line(fmt::format("IPP request ontvangen: op=0x{:04x} ({}) bytes={}", operation_id,
                                  logged_operation_name(operation_id), body_length));
}

std::string clean_dialog_body(std::string_view body) {
    std::u32string kept;
    bool in_tag = false;
    for (const char32_t c : utf8::decode(utf8::sanitize(body))) {
        if (c == U'<') {
            in_tag = true;
        } else if (c == U'>') {
            kept.push_back(U' ');
            in_tag = false;
        } else if (in_tag) {
            continue;
        } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            kept.push_back(U' ');
        } else {
            kept.push_back(c);
        }
    }
    std::string cleaned = utf8::collapse_white_space(utf8::encode(kept));
    if (cleaned.empty()) {
        return "Onbekende fout";
    }
    if (utf8::length(cleaned) > kMaxDialogBodyChars) {
        cleaned = std::string(utf8::prefix(cleaned, kMaxDialogBodyChars)) + "\u2026";
    }
    return cleaned;
}

void show_error_dialog(App& app, const std::string& title, std::string_view body) {
    shell::Dialog dialog{.kind = shell::DialogKind::Error,
                         .title = title,
                         .text = clean_dialog_body(body),
                         .buttons = {"OK"}};
    app.shell().post(
        [&app, dialog = std::move(dialog)] { app.shell().show_dialog(dialog, [](auto) {}); });
}

void handle_menu_item(App& app, const std::string& item_id) {
    const auto run = [](const std::function<void()>& action) {
        if (action) action();
    };
    if (item_id == "show-window") {
        show_status_window(app);
    } else if (item_id == "open-webapp") {
        (void)app.shell().open_url(app.config().base_url);
    } else if (item_id == "reregister") {
        run(app.menu_actions.reregister);
    } else if (item_id == "update") {
        run(app.menu_actions.update);
    } else if (item_id == "autostart") {
        run(app.menu_actions.toggle_autostart);
    } else if (item_id == "show-log") {
        (void)app.shell().open_file(logging::log_file_path());
    } else if (item_id == "quit") {
        run(app.menu_actions.quit);
    }
}

}  // namespace drukvink
