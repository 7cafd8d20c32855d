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

void show_and_focus(Runtime& runtime) {
    (void)runtime.shell().show_window(label());
    (void)runtime.shell().focus_window(label());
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

shell::Json status_payload(Runtime& runtime) {
    // Asked of the desktop before the state is locked: the shell is never called under it.
    const bool tray_shown = runtime.shell().tray_shown();
    // The login item is asked while the state is locked, so the two belong together.
    return runtime.status().read([&](const ShownState& s) {
        shell::Json payload;
        payload["status"] = status_key(s.status);
        payload["message"] = s.message;
        payload["autostartActive"] = lifecycle::login_item_enabled(runtime.login_item());
        payload["autostartSupported"] = true;
        payload["trayShown"] = tray_shown;
        return payload;
    });
}

void emit_status(Runtime& runtime) {
    // Read when the event goes out, not when it is asked for: two threads that change the
    // status and emit one after the other may have their tasks run in the other order, and the
    // page must end on the status as it is.
    runtime.shell().post([&runtime] {
        (void)runtime.shell().emit(std::string(kStatusEvent), status_payload(runtime));
    });
}

void show_status_window(Runtime& runtime) {
    if (runtime.shell().has_window(label())) {
        show_and_focus(runtime);
        return;
    }
    if (auto created = runtime.shell().create_window(status_window_spec(runtime.config()));
        !created) {
        logging::log_line(fmt::format("Statusvenster openen mislukt: {}", created.error()));
        telemetry::record_event(telemetry::TelemetryEventType::Error, "window.open",
                                created.error(), nlohmann::json::object());
        return;
    }
    // A page that never reports its height is shown after a short while all the same.
    runtime.spawn([&runtime] {
        std::this_thread::sleep_for(runtime.setup().reveal_delay);
        runtime.shell().post([&runtime] { reveal_status_window(runtime); });
    });
}

void reveal_status_window(Runtime& runtime) {
    // A timer of a window closed since finds none, and leaves the next one to be revealed.
    if (!runtime.shell().has_window(label())) {
        return;
    }
    const bool first = runtime.status().change(
        [](ShownState& s) { return !std::exchange(s.window_revealed, true); });
    if (first) {
        show_and_focus(runtime);
    }
}

double fit_window_target(double content_height) {
    return std::ceil(std::clamp(content_height, kMinHeight, kMaxHeight));
}

void fit_window(Runtime& runtime, double content_height) {
    if (!runtime.shell().has_window(label())) {
        return;
    }
    const double target = fit_window_target(content_height);
    const double scale = runtime.shell().scale_factor(label()).value_or(1.0);
    const auto inner = runtime.shell().inner_size(label());
    if (!inner || std::abs(inner->height / scale - target) > 1.0) {
        (void)runtime.shell().set_inner_size(label(), {kWindowWidth, target});
    }
    reveal_status_window(runtime);
}

bool handle_close_request(Runtime& runtime, const std::string& window) {
    if (window != label()) {
        return false;
    }
    // Closed, the window gives back what its page took (the web processes and their memory);
    // opening it again makes it afresh.
    (void)runtime.shell().destroy_window(window);
    runtime.status().change([](ShownState& s) { s.window_revealed = false; });
    if (settings::load_settings().hide_hint_shown == true) {
        return true;
    }
    settings::update_settings([](settings::Settings& s) { s.hide_hint_shown = true; });
    (void)runtime.shell().notify(fmt::format("{} Drukvink", runtime.config().name),
                                 std::string(close_hint(runtime.shell().tray_shown())));
    return true;
}

void register_window_commands(Runtime& runtime, std::function<bool()> retry_autostart) {
    auto& shell = runtime.shell();
    shell.register_command("fit_window",
                           [&runtime](const shell::Json& args) -> Result<shell::Json> {
                               const auto height = args.find("height");
                               if (height == args.end() || !height->is_number()) {
                                   return failure("fit_window needs a numeric height");
                               }
                               fit_window(runtime, height->get<double>());
                               return shell::Json(nullptr);
                           });
    shell.register_command("request_status", [&runtime](const shell::Json&) -> Result<shell::Json> {
        return status_payload(runtime);
    });
    shell.register_command("open_web_app", [&runtime](const shell::Json&) -> Result<shell::Json> {
        (void)runtime.shell().open_url(runtime.config().base_url);
        return shell::Json(nullptr);
    });
    shell.register_command(
        "retry_autostart",
        [retry = std::move(retry_autostart)](const shell::Json&) -> Result<shell::Json> {
            return shell::Json(retry && retry());
        });
}

}  // namespace drukvink
