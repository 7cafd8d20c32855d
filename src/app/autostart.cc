/*
 * Manages starting at login: whether the login item is on, what the user wanted, and whether a
 * refusal was already shown, all kept in the settings. At start-up, autostart_startup_step decides
 * the state and sets visible mode whenever the login item ends up off. autostart_rejection_notice
 * then warns once about a refusal. The tray toggle and the status window's retry change the item
 * later. Every warning is a dialog posted to the main thread, so the functions here may run on any
 * thread.
 */
#include "app/autostart.h"

#include <fmt/format.h>

#include "app/status_window.h"
#include "app/tray.h"
#include "lifecycle/installation.h"
#include "logging/log.h"
#include "settings/settings.h"
#include "telemetry/queue.h"

namespace drukvink {
namespace {

// Where the user can add the program to the start-up programs themselves. Desktops keep them in
// different places, so the text names the common ones rather than one path.
constexpr std::string_view kAddByHand =
    "Voeg Drukvink zelf toe aan de programma's die starten als je inlogt: in de instellingen van "
    "je bureaublad, bij Opstarttoepassingen (GNOME), Autostart (KDE) of Sessie en opstarten "
    "(Xfce).";

// The title is the program name plus the suffix, e.g. "Drukvink - Auto-start geblokkeerd"; the
// dialog has one button and its answer is ignored.
void show_warning(Runtime& runtime, shell::DialogKind kind, std::string_view title_suffix,
                  std::string text, std::string button) {
    shell::Dialog dialog{.kind = kind,
                         .title = fmt::format("{}{}", runtime.config().name, title_suffix),
                         .text = std::move(text),
                         .buttons = {std::move(button)}};
    runtime.shell().post([&runtime, dialog = std::move(dialog)] {
        runtime.shell().show_dialog(dialog, [](auto) {});
    });
}

bool enabled(Runtime& runtime) {
    return login_item_enabled(runtime.login_item());
}

}  // namespace

std::string_view autostart_state_text(AutostartState state) {
    switch (state) {
        case AutostartState::Active:
            return "active";
        case AutostartState::Rejected:
            return "rejected";
        case AutostartState::Declined:
        default:
            return "declined";
    }
}

// Any path component named "target" or "node_modules" marks a development run, e.g.
// /home/u/proj/target/release/drukvink is not packaged.
bool is_packaged_path(const std::filesystem::path& executable) {
    for (const auto& component : executable) {
        if (component == "target" || component == "node_modules") {
            return false;
        }
    }
    return !lifecycle::in_build_tree(executable);
}

bool is_packaged() {
    std::error_code ec;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    // When the program's own path cannot be read, the program is taken to be packaged.
    return ec || is_packaged_path(executable);
}

// Returns whether the login item ended up as requested. The wish is stored even when the system
// refuses. An unpackaged run never enables the item but still records the wish; disabling goes
// ahead there.
bool set_login_item(Runtime& runtime, bool enable) {
    if (enable && !runtime.setup().packaged) {
        logging::log_line("Login item inschakelen overgeslagen: niet-packaged binary (dev run).");
        settings::update_settings([](settings::Settings& s) { s.autostart_wanted = true; });
        return false;
    }
    const auto changed = enable ? runtime.login_item().enable() : runtime.login_item().disable();
    if (!changed) {
        logging::log_line(fmt::format("Login item wijzigen gaf een fout: {}", changed.error()));
    }
    const bool actual = enabled(runtime);
    settings::update_settings([enable](settings::Settings& s) { s.autostart_wanted = enable; });
    logging::log_line(fmt::format("Login item {}: {}.", enable ? "inschakelen" : "uitschakelen",
                                  actual == enable ? "OK" : "AFGEWEZEN"));
    return actual == enable;
}

// On first packaged run it tries to enable and marks the run done; afterwards a declined wish
// stays Declined, an enabled or enableable item is Active, and a refusal is Rejected only until
// its notice was shown once. Unpackaged runs just report the current item. Visible mode follows
// the item's actual state, not the returned state.
AutostartState autostart_startup_step(Runtime& runtime) {
    AutostartState state = AutostartState::Declined;
    if (!runtime.setup().packaged) {
        state = enabled(runtime) ? AutostartState::Active : AutostartState::Declined;
    } else {
        const settings::Settings s = settings::load_settings();
        if (s.first_run_done != true) {
            const bool ok = set_login_item(runtime, true);
            settings::update_settings([ok](settings::Settings& f) {
                f.first_run_done = true;
                // A successful enable counts as the notice shown, so a later refusal on a
                // following run is treated as Declined instead of warning.
                f.autostart_rejected_shown = ok;
            });
            state = ok ? AutostartState::Active : AutostartState::Rejected;
        } else if (s.autostart_wanted == false) {
            state = AutostartState::Declined;
        } else if (enabled(runtime) || set_login_item(runtime, true)) {
            state = AutostartState::Active;
        } else {
            state = s.autostart_rejected_shown == true ? AutostartState::Declined
                                                       : AutostartState::Rejected;
        }
    }
    const bool now_enabled = enabled(runtime);
    telemetry::record_event(
        telemetry::TelemetryEventType::Start, std::nullopt, std::nullopt,
        {{"autostart", autostart_state_text(state)}, {"visibleMode", !now_enabled}});
    runtime.status().change([&](ShownState& s) { s.visible_mode = !now_enabled; });
    return state;
}

void autostart_rejection_notice(Runtime& runtime, AutostartState state) {
    if (state != AutostartState::Rejected) {
        return;
    }
    telemetry::record_event(telemetry::TelemetryEventType::Error, "autostart.rejected",
                            "Het besturingssysteem weigerde auto-start", nlohmann::json::object());
    // Marked so that later refusals at start-up count as Declined and the warning is not repeated.
    settings::update_settings([](settings::Settings& s) { s.autostart_rejected_shown = true; });
    show_warning(runtime, shell::DialogKind::Warning, " - Auto-start niet beschikbaar",
                 "Drukvink kon niet automatisch worden gestart bij inloggen.\n\n"
                 "Op deze computer is automatisch starten geblokkeerd (bijvoorbeeld door "
                 "beheerdersinstellingen). Open Drukvink handmatig elke keer dat je je computer "
                 "aanzet - anders werkt printen via tronkveld niet.\n\n"
                 "Het venster blijft zichtbaar zodat je kunt zien dat de printer actief is.",
                 "Begrepen");
}

// Flips the item from its actual state, not the stored wish. Turning it on ends visible mode
// without hiding the window; turning it off shows the window only if visible mode was not already
// on.
void toggle_autostart(Runtime& runtime) {
    const bool was = enabled(runtime);
    const bool ok = set_login_item(runtime, !was);
    const bool now = enabled(runtime);
    const bool show_window = runtime.status().change([&](ShownState& s) {
        if (now) {
            s.visible_mode = false;
            return false;
        }
        // std::exchange returns the old value, so the window is shown only when visible mode goes
        // from off to on.
        return !std::exchange(s.visible_mode, true);
    });
    if (show_window) {
        runtime.shell().set_activation_policy(shell::ActivationPolicy::Regular);
        show_status_window(runtime);
    }
    // Only a failed enable warns; a failed disable is merely logged by set_login_item.
    if (!ok && !was) {
        show_warning(
            runtime, shell::DialogKind::Warning, " - Auto-start geblokkeerd",
            "Het besturingssysteem heeft auto-start geweigerd.\n\n" + std::string(kAddByHand),
            "OK");
    }
    // The login item is no part of the state; what it changed is shown all the same.
    runtime.status().publish();
}

// Publishes first so the status page shows the item's new state before any warning appears.
bool retry_autostart(Runtime& runtime) {
    const bool ok = set_login_item(runtime, true);
    runtime.status().publish();
    if (!ok) {
        show_warning(runtime, shell::DialogKind::Info, " - Auto-start nog steeds geblokkeerd",
                     "Auto-start kon nog steeds niet worden ingeschakeld.\n\n" +
                         std::string(kAddByHand) +
                         " Lukt dat niet, vraag dan je IT-beheerder om hulp.",
                     "OK");
    }
    return ok;
}

}  // namespace drukvink
