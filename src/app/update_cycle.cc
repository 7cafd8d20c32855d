#include "app/update_cycle.h"

#include <pthread.h>

#include <fmt/format.h>

#include "app/package_upgrade.h"
#include "app/tray.h"
#include "config/data_dir.h"
#include "logging/log.h"
#include "telemetry/queue.h"
#include "util/file_io.h"
#include "util/thread_start.h"
#include "util/utf8.h"

namespace drukvink {
namespace {

constexpr std::size_t kShortErrorChars = 200;

void record_update_error(std::string_view code, const std::string& text,
                         const std::optional<std::string>& to_version) {
    nlohmann::json meta = nlohmann::json::object();
    if (to_version) meta["toVersion"] = *to_version;
    telemetry::record_event(telemetry::TelemetryEventType::Error, code, text, meta);
}

void offer_restart(Runtime& app) {
    shell::Dialog dialog{.kind = shell::DialogKind::Info,
                         .title = fmt::format("{} - Update gereed", app.config().name),
                         .text =
                             "Een nieuwe versie is gedownload. Wil je de app nu opnieuw "
                             "opstarten om de update te installeren?",
                         .buttons = {"Opnieuw opstarten", "Later"}};
    app.shell().post([&app, dialog = std::move(dialog)] {
        app.shell().show_dialog(dialog, [&app](const std::optional<std::string>& answer) {
            if (answer == "Opnieuw opstarten") {
                // Installing waits for file writes; keep it off the main thread.
                app.spawn([&app] { install_pending_update(app); });
            }
        });
    });
}

std::filesystem::path refused_update_file() {
    return config::data_dir() / kRefusedUpdateFile;
}

}  // namespace

void load_refused_update(Runtime& app, const std::optional<std::string>& failed_now) {
    if (!failed_now) {
        if (auto kept = read_file(refused_update_file(), kShortErrorChars)) {
            const std::string version = kept->substr(0, kept->find('\n'));
            if (!version.empty()) app.refuse_update(version);
        }
        return;
    }
    app.refuse_update(*failed_now);
    const std::string text =
        fmt::format("Update naar versie {} startte niet - vorige versie teruggezet", *failed_now);
    logging::log_line(text);
    record_update_error("update.install", text, *failed_now);
    if (auto kept = replace_file(refused_update_file(),
                                 config::data_dir() / fmt::format("{}.tmp", kRefusedUpdateFile),
                                 *failed_now + "\n");
        !kept) {
        logging::log_line(
            fmt::format("Mislukte update {} vastleggen mislukt: {}", *failed_now, kept.error()));
    }
    shell::Dialog dialog{
        .kind = shell::DialogKind::Warning,
        .title = fmt::format("{} - Update mislukt", app.config().name),
        .text = fmt::format("De nieuwe versie ({}) kon op deze computer niet starten. De vorige "
                            "versie is teruggezet en werkt weer. Deze update wordt niet opnieuw "
                            "geïnstalleerd.",
                            *failed_now),
        .buttons = {"OK"}};
    app.shell().post(
        [&app, dialog = std::move(dialog)] { app.shell().show_dialog(dialog, [](auto) {}); });
}

std::string short_error(std::string_view text) {
    const std::string line = utf8::sanitize(text.substr(0, text.find('\n')));
    return std::string(utf8::prefix(line, kShortErrorChars));
}

void check_for_update(Runtime& app) {
    if (app.setup().updater == nullptr) {
        return;
    }
    const auto found = app.setup().updater->check();
    if (!found) {
        const std::string text = short_error(found.error());
        logging::log_line(fmt::format("Update-check mislukt: {}", text));
        record_update_error("update.check", text, std::nullopt);
        return;
    }
    if (!found->has_value()) {
        return;
    }
    const lifecycle::Release& release = **found;
    if (release.version == app.refused_update()) {
        logging::log_line(
            fmt::format("Update {} overgeslagen: deze versie startte eerder niet op deze computer",
                        release.version));
        return;
    }
    logging::log_line(
        fmt::format("Update beschikbaar ({}) - downloaden op de achtergrond...", release.version));
    auto bytes = app.setup().updater->download(release);
    if (!bytes) {
        const std::string text = short_error(bytes.error());
        logging::log_line(fmt::format("Update downloaden mislukt: {}", text));
        record_update_error("update.download", text, release.version);
        return;
    }
    logging::log_line("Update gedownload - gereed voor installatie");
    app.pending_update().put({release, std::move(*bytes)});
    app.status().change([](ShownState& s) { s.update_ready = true; });
    offer_restart(app);
}

void install_pending_update(Runtime& app) {
    auto update = app.pending_update().take();
    if (!update || app.setup().updater == nullptr) {
        return;
    }
    logging::log_line("Update installeren en opnieuw opstarten...");
    if (auto installed = app.setup().updater->install(update->bytes); !installed) {
        const std::string text = short_error(installed.error());
        logging::log_line(fmt::format("Update installeren mislukt: {}", text));
        record_update_error("update.install", text, update->release.version);
        app.status().change([](ShownState& s) { s.update_ready = false; });
        return;
    }
    app.shell().post([&app, version = update->release.version] {
        if (auto restarted = app.shell().restart(); !restarted) {
            // The new build is in place; it runs from the next start on.
            const std::string text = short_error(restarted.error());
            logging::log_line(fmt::format("Opnieuw opstarten mislukt: {}", text));
            record_update_error("update.install", text, version);
            app.status().change([](ShownState& s) { s.update_ready = false; });
        }
    });
}

void update_menu_action(Runtime& app) {
    const bool ready = app.status().read([](const ShownState& s) { return s.update_ready; });
    if (ready && app.setup().updates_managed_by) {
        // The package manager put a new version in place.
        restart_into_upgrade(app);
        return;
    }
    if (const auto& fixed = app.setup().updates_managed_by) {
        // Only a package has someone else to update it; a copy in a directory the program
        // cannot write is the user's (or their administrator's) to replace.
        shell::Dialog dialog{
            .kind = shell::DialogKind::Info,
            .title = fmt::format("{} - Updates", app.config().name),
            .text = fixed->updater == lifecycle::FixedInstallation::Updater::PackageManager
                        ? std::string("Drukvink is geïnstalleerd via het pakketbeheer van deze "
                                      "computer en wordt daarmee bijgewerkt.")
                        : fmt::format("Drukvink kan zichzelf niet bijwerken: {}. Installeer een "
                                      "nieuwere versie zelf, of vraag je beheerder dat te doen.",
                                      fixed->reason),
            .buttons = {"OK"}};
        app.shell().post(
            [&app, dialog = std::move(dialog)] { app.shell().show_dialog(dialog, [](auto) {}); });
        return;
    }
    if (ready) {
        // Writing and syncing the new build takes a while; the window stays responsive.
        app.spawn([&app] { install_pending_update(app); });
    } else {
        app.spawn([&app] { check_for_update(app); });
    }
}

void start_update_loop(Runtime& app, std::chrono::milliseconds period) {
    app.spawn([&app, period] {
        start_thread_as("update-loop");
        do {
            check_for_update(app);
        } while (app.sleep_unless_stopping(period));
    });
}

}  // namespace drukvink
