#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/launch_request.h"
#include "app/package_upgrade.h"
#include "app/printer_status.h"
#include "app/runtime.h"
#include "app/update_cycle.h"
#include "ipp/ipp_service.h"
#include "lifecycle/installation.h"
#include "registration/print_queue.h"
#include "registration/queue_keeper.h"
#include "registration/queue_sweeper.h"
#include "upload/hand_off.h"

namespace drukvink {

// What start-up may be told differently from production, for tests.
struct StartupOptions {
    std::chrono::milliseconds update_period = kUpdateCheckPeriod;
    // False for a program run from a build tree (see is_packaged).
    bool packaged = true;
    // Why the program does not update itself (see lifecycle::managed_installation): the package
    // manager that installed it does. Nothing when it updates itself.
    std::optional<lifecycle::FixedInstallation> updates_managed_by;
    registration::KeeperTiming queue_keeping;
    // The program file this process runs from; empty when unknown (tests).
    std::filesystem::path executable;
    // The version of an update that did not come up, when this start is the previous build
    // put back in its place (see lifecycle::take_failed_update).
    std::optional<std::string> failed_update;
    // How often a packaged program looks whether the package manager replaced its file.
    std::chrono::milliseconds upgrade_look_period = kUpgradeLookPeriod;
};

// The running program: the application handle and the services start-up brings up. Built on
// the main thread by the program's entry; lives until the event loop ends.
class Application {
public:
    Application(shell::Shell& shell, lifecycle::LoginItem& login_item, lifecycle::Updater* updater,
                ProcessConfig config, StartupOptions options);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Hands the shell the run-event, menu and window handlers and the status page's commands.
    // Called once, before the event loop starts.
    void configure_shell();

    // The start-up sequence, on the main thread before the event loop delivers any event. A
    // failure stops the program.
    [[nodiscard]] Result<void> start_up();

    // Registers the print queue on a thread of the application's; the status follows the
    // outcome. The first such thread stays on to keep the queue registered (see QueueKeeper).
    void register_printer(bool manual);

    // The program was launched again while it runs, with these arguments: a desktop action's
    // request is done as its tray item does it; a plain launch shows the window.
    void second_launch(const std::vector<std::string>& arguments);

    // Does what a launch asked, as the tray item for it does (see tray_item_for).
    void perform(LaunchRequest request);

    // The tray's "Stoppen": removes the queue on a worker thread (and stops keeping it), then
    // exits with code 0.
    void quit();

    [[nodiscard]] Runtime& runtime() { return runtime_; }
    [[nodiscard]] const registration::PrintQueue& print_queue() const { return queue_; }

private:
    // The IPP service, carrying on from the job journal of the previous run; jobs that run
    // left unfinished are reported first.
    [[nodiscard]] std::unique_ptr<ipp::IppService> start_print_service();
    [[nodiscard]] ipp::IppHooks ipp_hooks();

    Runtime runtime_;
    StartupOptions options_;
    upload::HandOffConfig hand_off_config_;
    // Set while a print of the program's own keeps a temporary queue alive.
    std::atomic<bool> program_printing_{false};
    registration::PrintQueue queue_;
    registration::QueueSweeper sweeper_;
    registration::QueueKeeper keeper_;
    RefusedConnectionLog refused_connections_;
    std::unique_ptr<ipp::IppService> ipp_;
    std::atomic<bool> keeping_{false};
};

// The account CUPS runs its backends as (Debian's); its processes deliver the queue's jobs.
inline constexpr std::string_view kPrintSystemAccount = "lp";

// In the data directory: the print jobs under way (see ipp::JobJournal).
inline constexpr std::string_view kJobJournalFile = "print-jobs.json";

// "Drukvink kon niet starten: {}": the text an unrecoverable start-up failure ends with.
[[nodiscard]] std::string startup_failure_text(std::string_view description);

}  // namespace drukvink
