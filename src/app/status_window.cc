#include "app/status_window.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "logging/log.h"
#include "settings/settings.h"
#include "telemetry/queue.h"

namespace drukvink {
namespace {

constexpr double kWindowWidth = 480;
constexpr double kInitialHeight = 440;
constexpr double kMinHeight = 300;
constexpr double kMaxHeight = 760;

const std::string& label() {
    static const std::string text(kStatusWindowLabel);
    return text;
}

void show_and_focus(Runtime& app) {
    (void)app.shell().show_window(label());
    (void)app.shell().focus_window(label());
}

}  // namespace

std::string_view close_hint(bool tray_shown) {
    // Tray hosts open an item's menu on a click; the window is one of its entries.
    return tray_shown ? "Draait nog op de achtergrond. Kies \u201cToon venster\u201d in het menu "
                        "van het Drukvink-icoontje in het systeemvak om het venster terug te "
                        "openen."
                      : "Draait nog op de achtergrond. Start Drukvink opnieuw vanuit je "
                        "programma\u2019s om het venster terug te openen; met de rechtermuisknop "
                        "op Drukvink vind je ook Stoppen.";
}

shell::WindowSpec status_window_spec(const ProcessConfig& config) {
    return shell::WindowSpec{
        .label = label(),
        .page = "status-window.html",
        .title = fmt::format("{} Drukvink", config.name),
        .width = kWindowWidth,
        .height = kInitialHeight,
        .resizable = false,
        .maximizable = false,
        .minimizable = true,
        .visible = false,
        .background = {244, 243, 239},
    };
}

shell::Json status_payload(Runtime& app) {
    // Asked of the desktop before the state is locked: the shell is never called under it.
    const bool tray_shown = app.shell().tray_shown();
    // The login item is asked while the state is locked, so the two belong together.
    return app.status().read([&](const ShownState& s) {
        shell::Json payload;
        payload["status"] = status_key(s.status);
        payload["message"] = s.message;
        payload["autostartActive"] = lifecycle::login_item_enabled(app.login_item());
        payload["autostartSupported"] = true;
        payload["trayShown"] = tray_shown;
        return payload;
    });
}

void emit_status(Runtime& app) {
    // Read when the event goes out, not when it is asked for: two threads that change the
    // status and emit one after the other may have their tasks run in the other order, and the
    // page must end on the status as it is.
    app.shell().post(
        [&app] { (void)app.shell().emit(std::string(kStatusEvent), status_payload(app)); });
}

void show_status_window(Runtime& app) {
    if (app.shell().has_window(label())) {
        show_and_focus(app);
        return;
    }
    if (auto created = app.shell().create_window(status_window_spec(app.config())); !created) {
        logging::log_line(fmt::format("Statusvenster openen mislukt: {}", created.error()));
        telemetry::record_event(telemetry::TelemetryEventType::Error, "window.open",
                                created.error(), nlohmann::json::object());
        return;
    }
    // A page that never reports its height is shown after a short while all the same.
    app.spawn([&app] {
        std::this_thread::sleep_for(app.setup().reveal_delay);
        app.shell().post([&app] { reveal_status_window(app); });
    });
}

void reveal_status_window(Runtime& app) {
    // A timer of a window closed since finds none, and leaves the next one to be revealed.
    if (!app.shell().has_window(label())) {
        return;
    }
    const bool first =
        app.status().change([](ShownState& s) { return !std::exchange(s.window_revealed, true); });
    if (first) {
        show_and_focus(app);
    }
}

double fit_window_target(double content_height) {
    return std::ceil(std::clamp(content_height, kMinHeight, kMaxHeight));
}

void fit_window(Runtime& app, double content_height) {
    if (!app.shell().has_window(label())) {
        return;
    }
    const double target = fit_window_target(content_height);
    const double scale = app.shell().scale_factor(label()).value_or(1.0);
    const auto inner = app.shell().inner_size(label());
    if (!inner || std::abs(inner->height / scale - target) > 1.0) {
        (void)app.shell().set_inner_size(label(), {kWindowWidth, target});
    }
    reveal_status_window(app);
}

bool handle_close_request(Runtime& app, const std::string& window) {
    if (window != label()) {
        return false;
    }
    // Closed, the window gives back what its page took (the web processes and their memory);
    // opening it again makes it afresh.
    (void)app.shell().destroy_window(window);
    app.status().change([](ShownState& s) { s.window_revealed = false; });
    if (settings::load_settings().hide_hint_shown == true) {
        return true;
    }
    settings::update_settings([](settings::Settings& s) { s.hide_hint_shown = true; });
    (void)app.shell().notify(fmt::format("{} Drukvink", app.config().name),
                             std::string(close_hint(app.shell().tray_shown())));
    return true;
}

void register_window_commands(Runtime& app, std::function<bool()> retry_autostart) {
    auto& shell = app.shell();
    shell.register_command("fit_window", [&app](const shell::Json& args) -> Result<shell::Json> {
        const auto height = args.find("height");
        if (height == args.end() || !height->is_number()) {
            return failure("fit_window needs a numeric height");
        }
        fit_window(app, height->get<double>());
        return shell::Json(nullptr);
    });
    shell.register_command("request_status", [&app](const shell::Json&) -> Result<shell::Json> {
        return status_payload(app);
    });
    shell.register_command("open_web_app", [&app](const shell::Json&) -> Result<shell::Json> {
        (void)app.shell().open_url(app.config().base_url);
        return shell::Json(nullptr);
    });
    shell.register_command(
        "retry_autostart",
        [retry = std::move(retry_autostart)](const shell::Json&) -> Result<shell::Json> {
            return shell::Json(retry && retry());
        });
}

}  // namespace drukvink
