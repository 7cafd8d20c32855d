/*
 * Finds, downloads, installs and refuses program updates. check_for_update asks the updater for a
 * release, skips the version recorded as having failed to start here, downloads the rest, parks
 * the bytes in the runtime's pending update, sets update_ready and posts a restart dialog.
 * install_pending_update takes those bytes, installs them and restarts on the desktop thread; if
 * the install or the restart fails, update_ready is cleared again. A refused version outlives
 * restarts as one line in a file in the data directory. Failures are logged and recorded as
 * telemetry errors with a shortened text.
 */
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
    // Starts as an empty object, so a check failure, which has no version, still sends an object;
    // toVersion is added only when known.
    nlohmann::json meta = nlohmann::json::object();
    if (to_version) meta["toVersion"] = *to_version;
    telemetry::record_event(telemetry::TelemetryEventType::Error, code, text, meta);
}

void offer_restart(Runtime& runtime) {
    shell::Dialog dialog{.kind = shell::DialogKind::Info,
                         .title = fmt::format("{} - Update gereed", runtime.config().name),
                         .text =
                             "Een nieuwe versie is gedownload. Wil je de app nu opnieuw "
                             "opstarten om de update te installeren?",
                         .buttons = {"Opnieuw opstarten", "Later"}};
    // The dialog runs from the desktop thread; runtime is captured by reference and must outlive
    // both the posted task and the dialog's answer.
    runtime.shell().post([&runtime, dialog = std::move(dialog)] {
        runtime.shell().show_dialog(dialog, [&runtime](const std::optional<std::string>& answer) {
            // Comparing the optional with a string is false when the dialog closed without an
            // answer, so only the restart button installs.
            if (answer == "Opnieuw opstarten") {
                // Installing waits for file writes; keep it off the main thread.
                runtime.spawn([&runtime] { install_pending_update(runtime); });
            }
        });
    });
}

std::filesystem::path refused_update_file() {
    return config::data_dir() / kRefusedUpdateFile;
}

}  // namespace

void load_refused_update(Runtime& runtime, const std::optional<std::string>& failed_now) {
    if (!failed_now) {
        // Only the part before the first newline is used; an empty first line refuses nothing.
        if (auto kept = read_file(refused_update_file(), kShortErrorChars)) {
            const std::string version = kept->substr(0, kept->find('\n'));
            if (!version.empty()) runtime.refuse_update(version);
        }
        return;
    }
    runtime.refuse_update(*failed_now);
    const std::string text =
        fmt::format("Update naar versie {} startte niet - vorige versie teruggezet", *failed_now);
    logging::log_line(text);
    record_update_error("update.install", text, *failed_now);
    // The trailing newline matches the reading branch above, which cuts at the first newline. A
    // write failure is only logged, so the refusal then holds in memory for this run alone.
    if (auto kept = replace_file(refused_update_file(),
                                 config::data_dir() / fmt::format("{}.tmp", kRefusedUpdateFile),
                                 *failed_now + "\n");
        !kept) {
        logging::log_line(
            fmt::format("Mislukte update {} vastleggen mislukt: {}", *failed_now, kept.error()));
    }
    shell::Dialog dialog{
        .kind = shell::DialogKind::Warning,
        .title = fmt::format("{} - Update mislukt", runtime.config().name),
        .text = fmt::format("De nieuwe versie ({}) kon op deze computer niet starten. De vorige "
                            "versie is teruggezet en werkt weer. Deze update wordt niet opnieuw "
                            "geïnstalleerd.",
                            *failed_now),
        .buttons = {"OK"}};
    runtime.shell().post([&runtime, dialog = std::move(dialog)] {
        runtime.shell().show_dialog(dialog, [](auto) {});
    });
}

std::string short_error(std::string_view text) {
    // The cut at the first newline comes before sanitising. For example, "timeout\nat step 3"
    // becomes "timeout", and the prefix then caps it at 200 characters.
    const std::string line = utf8::sanitize(text.substr(0, text.find('\n')));
    return std::string(utf8::prefix(line, kShortErrorChars));
}

void check_for_update(Runtime& runtime) {
    if (runtime.setup().updater == nullptr) {
        return;
    }
    const auto found = runtime.setup().updater->check();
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
    // A release whose version equals the refused one is neither downloaded nor offered, so the
    // loop does not retry a build that failed to come up here.
    if (release.version == runtime.refused_update()) {
        logging::log_line(
            fmt::format("Update {} overgeslagen: deze versie startte eerder niet op deze computer",
                        release.version));
        return;
    }
    logging::log_line(
        fmt::format("Update beschikbaar ({}) - downloaden op de achtergrond...", release.version));
    auto bytes = runtime.setup().updater->download(release);
    if (!bytes) {
        const std::string text = short_error(bytes.error());
        logging::log_line(fmt::format("Update downloaden mislukt: {}", text));
        record_update_error("update.download", text, release.version);
        return;
    }
    logging::log_line("Update gedownload - gereed voor installatie");
    // The bytes are stored before update_ready is set, so a menu action that sees the flag finds a
    // pending update to take.
    runtime.pending_update().put({release, std::move(*bytes)});
    runtime.status().change([](ShownState& s) { s.update_ready = true; });
    offer_restart(runtime);
}

void install_pending_update(Runtime& runtime) {
    auto update = runtime.pending_update().take();
    if (!update || runtime.setup().updater == nullptr) {
        return;
    }
    logging::log_line("Update installeren en opnieuw opstarten...");
    if (auto installed = runtime.setup().updater->install(update->bytes); !installed) {
        const std::string text = short_error(installed.error());
        logging::log_line(fmt::format("Update installeren mislukt: {}", text));
        record_update_error("update.install", text, update->release.version);
        // Cleared so the menu offers a new check again rather than an install of bytes already
        // taken.
        runtime.status().change([](ShownState& s) { s.update_ready = false; });
        return;
    }
    runtime.shell().post([&runtime, version = update->release.version] {
        if (auto restarted = runtime.shell().restart(); !restarted) {
            // The new build is in place; it runs from the next start on.
            const std::string text = short_error(restarted.error());
            logging::log_line(fmt::format("Opnieuw opstarten mislukt: {}", text));
            record_update_error("update.install", text, version);
            runtime.status().change([](ShownState& s) { s.update_ready = false; });
        }
    });
}

void update_menu_action(Runtime& runtime) {
    const bool ready = runtime.status().read([](const ShownState& s) { return s.update_ready; });
    // Checked before the managed case below: a managed install with update_ready set restarts into
    // the upgrade instead of showing the dialog.
    if (ready && runtime.setup().updates_managed_by) {
        // The package manager put a new version in place.
        restart_into_upgrade(runtime);
        return;
    }
    // Any other managed install only explains itself, with the package-manager wording or with the
    // recorded reason why the program cannot replace its own copy.
    if (const auto& fixed = runtime.setup().updates_managed_by) {
        // Only a package has someone else to update it; a copy in a directory the program
        // cannot write is the user's (or their administrator's) to replace.
        shell::Dialog dialog{
            .kind = shell::DialogKind::Info,
            .title = fmt::format("{} - Updates", runtime.config().name),
            .text = fixed->updater == lifecycle::FixedInstallation::Updater::PackageManager
                        ? std::string("Drukvink is geïnstalleerd via het pakketbeheer van deze "
                                      "computer en wordt daarmee bijgewerkt.")
                        : fmt::format("Drukvink kan zichzelf niet bijwerken: {}. Installeer een "
                                      "nieuwere versie zelf, of vraag je beheerder dat te doen.",
                                      fixed->reason),
            .buttons = {"OK"}};
        runtime.shell().post([&runtime, dialog = std::move(dialog)] {
            runtime.shell().show_dialog(dialog, [](auto) {});
        });
        return;
    }
    if (ready) {
        // Writing and syncing the new build takes a while; the window stays responsive.
        runtime.spawn([&runtime] { install_pending_update(runtime); });
    } else {
        runtime.spawn([&runtime] { check_for_update(runtime); });
    }
}

void start_update_loop(Runtime& runtime, std::chrono::milliseconds period) {
    runtime.spawn([&runtime, period] {
        // The first check runs at once, then one each period until sleep_unless_stopping answers
        // false.
        start_thread_as("update-loop");
        do {
            check_for_update(runtime);
        } while (runtime.sleep_unless_stopping(period));
    });
}

}  // namespace drukvink
