// The drukvink executable: one instance per user, the GTK desktop, and the application on it.
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "app/application.h"
#include "app/autostart.h"
#include "app/launch_request.h"
#include "app/single_instance.h"
#include "config/process_config.h"
#include "lifecycle/installation.h"
#include "lifecycle/release_updater.h"
#include "lifecycle/restart.h"
#include "lifecycle/update_trial.h"
#include "lifecycle/xdg_login_item.h"
#include "logging/log.h"
#include "net/http_client.h"
#include "shell/gtk/gtk_shell.h"
#include "telemetry/crash.h"
#include "util/thread_start.h"

namespace {

using namespace drukvink;

// A later launch hands its arguments to the running instance and ends (with 0, or 1 when the
// running one could not be reached: two full programs would fight over the printer); none means
// this one runs. Without a usable guard the program runs unguarded rather than not at all.
std::variant<std::unique_ptr<SingleInstance>, int> become_the_instance(
    const std::vector<std::string>& arguments) {
    std::error_code ec;
    const auto working_dir = std::filesystem::current_path(ec);
    auto acquired =
        SingleInstance::acquire(SingleInstance::default_directory(), arguments, working_dir);
    if (!acquired) {
        (void)std::fprintf(stderr, "Enkele-instantiebewaking niet beschikbaar: %s\n",
                           acquired.error().c_str());
        return std::unique_ptr<SingleInstance>();
    }
    if (std::holds_alternative<SingleInstance::HandedOver>(*acquired)) {
        return 0;
    }
    if (const auto* unreachable = std::get_if<SingleInstance::Unreachable>(&*acquired)) {
        const std::string text =
            fmt::format("Drukvink draait al, maar is niet bereikbaar: {} - deze start stopt",
                        unreachable->error);
        (void)std::fprintf(stderr, "%s\n", text.c_str());
        logging::log_line(text);
        return 1;
    }
    return std::move(std::get<std::unique_ptr<SingleInstance>>(*acquired));
}

// How long winding down may take once the event loop has ended.
constexpr auto kExitLimit = std::chrono::seconds(3);

// Ends the process with the code when winding down takes longer than the limit: nothing the
// program still waits on (a print-system tool that hangs, a slow disk) may keep it from going.
void exit_within(std::chrono::seconds limit, int code) {
    std::thread([limit, code] {
        start_thread_as("exit-watchdog");
        std::this_thread::sleep_for(limit);
        logging::log_line("Stoppen duurde te lang - Drukvink sluit af");
        std::_Exit(code);
    }).detach();
}

}  // namespace

int main(int argc, char** argv) {
    // Asked of a new build before it is installed: everything it links against has loaded by
    // now, and nothing is started.
    if (argc == 2 && std::string_view(argv[1]) == lifecycle::kSelfCheckArgument) {
        std::puts(lifecycle::self_check_answer(app_version()).c_str());
        return 0;
    }
    // Started by a restart into a new build, from the build it replaced.
    if (argc >= 2 && std::string_view(argv[1]) == lifecycle::kWatchUpdateArgument) {
        return lifecycle::watch_update(argc, argv);
    }
    // Both come through the environment and leave it before any thread starts.
    auto trial = lifecycle::UpdateTrial::adopt();
    const auto failed_update = lifecycle::take_failed_update();
    // Saved before an update can replace the file the process runs from.
    const auto launch = lifecycle::record_launch(argc, argv);
    const std::vector<std::string> arguments(argv + 1, argv + argc);

    auto became = become_the_instance(arguments);
    if (const int* code = std::get_if<int>(&became)) {
        return *code;
    }
    auto instance = std::move(std::get<std::unique_ptr<SingleInstance>>(became));
    const LaunchRequest request = launch_request(arguments);
    if (request == LaunchRequest::Stop) {
        // Nothing runs that could be stopped; starting it would do the opposite.
        return 0;
    }

    const std::filesystem::path executable =
        launch ? launch->executable : std::filesystem::path(argv[0]);
    lifecycle::ReleaseUpdater updater(
        lifecycle::release_updater_config(std::string(app_version()), executable));
    auto shell = shell::gtk::GtkShell::create({
        .application_id = std::string(kBundleId),
        .application_name = process_config().name + " Drukvink",
        .restart = [&launch, &updater]() -> Result<void> {
            if (!launch) return failure("het eigen programmabestand is onbekend");
            // After an update the previous build watches the new one come up.
            if (const auto installed = updater.installed()) {
                return lifecycle::restart_into_update(*launch, *installed);
            }
            return lifecycle::restart_process(*launch);
        },
    });
    if (!shell) {
        telemetry::fatal(startup_failure_text(shell.error()));
    }

    lifecycle::XdgLoginItem login_item(
        lifecycle::XdgLoginItem::default_entry_path().value_or(std::filesystem::path()),
        executable);

    Application application(**shell, login_item, &updater, process_config(),
                            {.packaged = is_packaged(),
                             .updates_managed_by = lifecycle::managed_installation(executable),
                             .executable = executable,
                             .failed_update = failed_update});
    application.configure_shell();
    if (instance) {
        instance->listen([&shell, &application](std::vector<std::string> arguments,
                                                const std::filesystem::path&) {
            (*shell)->post([&application, arguments = std::move(arguments)] {
                application.second_launch(arguments);
            });
        });
    }
    if (auto started = application.start_up(); !started) {
        telemetry::fatal(startup_failure_text(started.error()));
    }
    if (request != LaunchRequest::Open) {
        // A desktop action launched the program: it starts and then does what was asked.
        (*shell)->post([&application, request] { application.perform(request); });
    }
    if (trial) {
        // Up once the event loop runs: the previous build may go.
        (*shell)->post([&trial] { trial->came_up(); });
    }
    const int code = (*shell)->run();
    // Going is prompt, whatever is under way: the tray icon and the windows go now, tasks for
    // the ended loop are dropped, and transfers are cut off while the services wind down.
    (*shell)->close();
    net::stop_transfers();
    exit_within(kExitLimit, code);
    // The guard's thread posts to the shell; it goes first.
    instance.reset();
    return code;
}
