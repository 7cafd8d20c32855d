/*
 * Notices when the installed program file is replaced under the running process and offers a
 * restart into it. A spawned thread compares the file's device and inode every period. Once they
 * change, it asks the package tool for the configured version. It tells the user through the log,
 * the shown status and a dialog posted to the main thread. restart_into_upgrade also runs its work
 * on the main thread through post.
 */
#include "app/package_upgrade.h"

#include <sys/stat.h>

#include <optional>

#include <fmt/format.h>

#include "app/tray.h"
#include "app/update_cycle.h"
#include "config/process_config.h"
#include "logging/log.h"
#include "util/thread_start.h"

namespace drukvink {
namespace {

// Which file a path names: the package manager puts a new file in place, it never rewrites the
// old one.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity_of(const std::filesystem::path& file) {
    struct stat info {};
    // A file that cannot be stat'ed, for instance mid-replacement, gives none, which the loop
    // skips without touching seen.
    if (::stat(file.c_str(), &info) != 0) return std::nullopt;
    return FileIdentity{.device = info.st_dev, .inode = info.st_ino};
}

void tell_upgrade(Runtime& runtime, const std::string& version) {
    logging::log_line(fmt::format(
        "Versie {} is geïnstalleerd via het pakketbeheer - opnieuw opstarten om die te gebruiken",
        version));
    runtime.status().change([](ShownState& s) { s.update_ready = true; });
    shell::Dialog dialog{
        .kind = shell::DialogKind::Info,
        .title = fmt::format("{} - Update geïnstalleerd", runtime.config().name),
        .text = fmt::format("Versie {} van Drukvink is geïnstalleerd. Start Drukvink opnieuw om "
                            "die te gebruiken; tot dan werkt deze versie ({}) gewoon door.",
                            version, app_version()),
        .buttons = {"Opnieuw opstarten", "Later"}};
    runtime.shell().post([&runtime, dialog = std::move(dialog)] {
        // The answer is matched against the button label, so "Later" or closing the dialog leaves
        // update_ready set and the program running.
        runtime.shell().show_dialog(dialog, [&runtime](const std::optional<std::string>& answer) {
            if (answer == "Opnieuw opstarten") restart_into_upgrade(runtime);
        });
    });
}

}  // namespace

void start_upgrade_watch(Runtime& runtime, UpgradeWatch watch) {
    runtime.spawn([&runtime, watch = std::move(watch)] {
        start_thread_as("upgrade-watch");
        auto seen = identity_of(watch.executable);
        std::optional<std::string> told;
        // Ends as soon as the runtime is stopping, which lets join_threads finish.
        while (runtime.sleep_unless_stopping(watch.period)) {
            const auto now = identity_of(watch.executable);
            if (!now || now == seen) continue;
            // Replaced; the package manager may still be at work on the package.
            const auto version =
                lifecycle::configured_package_version(watch.package, watch.package_query);
            // seen advances only once a version is read, so a package still being configured is
            // asked about again next period.
            if (!version) continue;
            seen = now;
            // told limits the dialog to one per version even if the file is replaced again at that
            // version; the running version itself is never announced.
            if (*version == app_version() || version == told) continue;
            told = version;
            tell_upgrade(runtime, *version);
        }
    });
}

void restart_into_upgrade(Runtime& runtime) {
    runtime.shell().post([&runtime] {
        logging::log_line("Opnieuw opstarten met de geïnstalleerde versie...");
        if (auto restarted = runtime.shell().restart(); !restarted) {
            logging::log_line(
                fmt::format("Opnieuw opstarten mislukt: {}", short_error(restarted.error())));
        }
    });
}

}  // namespace drukvink
