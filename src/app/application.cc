/*
 * Runs the program: the constructor wires the runtime, the upload hand-off settings, the print
 * queue with its sweeper and keeper, and the tray's menu actions. start_up then brings up data,
 * settings, telemetry, auto-start, the tray, the IPP service, queue registration and updating, in
 * that order, on the main thread. IPP workers reach the desktop through ShellHandOff, which posts
 * every shell call to the main thread's event loop. Threads the application spawns use its
 * members, so the destructor stops the service and joins them first.
 */
#include "app/application.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <memory>

#include <fmt/format.h>

#include "app/autostart.h"
#include "app/dialogs.h"
#include "app/printer_status.h"
#include "app/status_window.h"
#include "app/tray.h"
#include "app/update_cycle.h"
#include "config/data_dir.h"
#include "lifecycle/replace_executable.h"
#include "logging/log.h"
#include "settings/settings.h"
#include "telemetry/queue.h"
#include "telemetry/startup.h"
#include "upload/hand_off.h"
#include "util/accounts.h"
#include "util/thread_start.h"

namespace drukvink {
namespace {

// The reporter keeps references to `runtime` and `program_printing`, so both must outlive the
// queue that holds it. own_print sets the flag that the IPP hook is_program_printing reads.
registration::RegistrationReporter registration_reporter(Runtime& runtime,
                                                         std::atomic<bool>& program_printing) {
    return {
        .record_error =
            [](const std::string& code, const std::string& message, const nlohmann::json& meta) {
                telemetry::record_event(telemetry::TelemetryEventType::Error, code, message, meta);
            },
        .show_error_dialog =
            [&runtime](const std::string& title, const std::string& body) {
                show_error_dialog(runtime, title, body);
            },
        .own_print = [&program_printing](bool under_way) { program_printing = under_way; },
    };
}

// The hand-off's desktop: the shell's opener, dialogs and notifications, reached from the IPP
// worker that runs the job.
class ShellHandOff final : public upload::HandOffDesktop {
public:
    explicit ShellHandOff(Runtime& runtime) : runtime_(runtime) {}

    // Blocks the calling worker until the main thread has run the opener and set the promise.
    Result<void> open_url(const std::string& url) override {
        // The shell is only used on the main thread; the worker waits for the opener's answer.
        auto answer = std::make_shared<std::promise<Result<void>>>();
        auto opened = answer->get_future();
        runtime_.shell().post(
            [this, url, answer] { answer->set_value(runtime_.shell().open_url(url)); });
        // After this the posted task holds the only reference to the promise. If the loop destroys
        // the task unrun, the promise goes without a value and get() throws instead of waiting
        // forever.
        answer.reset();
        try {
            return opened.get();
        } catch (const std::future_error&) {
            // The event loop ended and dropped the task unrun.
            return failure("het bureaublad is gesloten");
        }
    }
    void show_error_dialog(const std::string& title, const std::string& body) override {
        drukvink::show_error_dialog(runtime_, title, body);
    }
    // Posts without waiting for an answer; a failure to show the notification is only logged.
    void show_upload_progress(std::uint32_t job_id, const std::string& title,
                              const std::string& body) override {
        runtime_.shell().post([this, key = progress_key(job_id), title, body] {
            if (auto shown = runtime_.shell().notify_lasting(key, title, body); !shown) {
                logging::log_line(
                    fmt::format("Voortgangsmelding tonen mislukt: {}", shown.error()));
            }
        });
    }
    void end_upload_progress(std::uint32_t job_id) override {
        runtime_.shell().post(
            [this, key = progress_key(job_id)] { runtime_.shell().withdraw_notification(key); });
    }

private:
    // One key per job, e.g. job 7 gives "upload-7", so end_upload_progress withdraws the
    // notification that show_upload_progress put up.
    static std::string progress_key(std::uint32_t job_id) {
        return fmt::format("upload-{}", job_id);
    }

    Runtime& runtime_;
};

}  // namespace

std::string startup_failure_text(std::string_view description) {
    return fmt::format("Drukvink kon niet starten: {}", description);
}

// Members are built in declaration order. runtime_ comes first because hand_off_config_ and queue_
// read its config, and queue_ precedes sweeper_ and keeper_, which take it. The queue's user is
// the effective user's account name, or empty when it has none.
Application::Application(shell::Shell& shell, lifecycle::LoginItem& login_item,
                         lifecycle::Updater* updater, ProcessConfig config, StartupOptions options)
    : runtime_(shell, login_item, std::move(config),
               {.updater = updater,
                .packaged = options.packaged,
                .updates_managed_by = options.updates_managed_by,
                .menu_actions = {
                    .reregister = [this] { register_printer(true); },
                    .update = [this] { update_menu_action(runtime_); },
                    .toggle_autostart = [this] { toggle_autostart(runtime_); },
                    .quit = [this] { quit(); },
                }}),
      options_(std::move(options)),
      hand_off_config_{
          .brand_name = runtime_.config().name,
          .base_url = runtime_.config().base_url,
          .upload = {.url = runtime_.config().base_url + runtime_.config().upload_path}},
      queue_(
          registration::QueueConfig{.name = runtime_.config().name,
                                    .ipp_port = runtime_.config().ipp_port,
                                    .user = account_name(::geteuid()).value_or(""),
                                    .op_policy = std::string(registration::kAuthenticatedPolicy)},
          registration_reporter(runtime_, program_printing_)),
      sweeper_(queue_),
      keeper_(queue_, options_.queue_keeping,
              [this](const Result<registration::QueueKind>& outcome) {
                  // Each registration outcome from the keeper, the first and every later one,
                  // updates the shown status.
                  report_queue_registration(runtime_, outcome);
              }) {}

Application::~Application() {
    // The service's workers and the application's threads call back into the application and
    // use its members; stop them before any of it goes.
    ipp_.reset();
    // Joins the threads started through runtime_.spawn, such as registration, cancelling and
    // quitting, which use keeper_ and queue_.
    runtime_.join_threads();
}

void Application::configure_shell() {
    runtime_.shell().set_handlers({
        .on_menu = [this](const std::string& id) { handle_menu_item(runtime_, id); },
        .on_tray_activate = [this] { show_status_window(runtime_); },
        .on_close_requested =
            [this](const std::string& label) { return handle_close_request(runtime_, label); },
        // Only the program's own exit requests carry a code; the desktop's are refused, so the
        // program lives on in the tray.
        .on_exit_requested = [](std::optional<int> code) { return !code.has_value(); },
    });
    // The status page's retry command re-runs enabling auto-start and answers with whether it
    // worked.
    register_window_commands(runtime_, [this] { return retry_autostart(runtime_); });
}

// Order matters. The data directory exists before settings are read, and telemetry runs before the
// auto-start step, which records the start event. visible_mode is read only after that step sets
// it. The service is started before registering the queue that points at its port.
Result<void> Application::start_up() {
    config::init_data_dir();
    // A data directory that cannot be looked into (no access, a link loop) is no reason not to
    // start: the settings then cannot be read or taken over, and the defaults serve.
    std::error_code unreadable;
    // Only a settings file that is surely absent (no error while looking) leads to migrating the
    // older settings.
    if (!std::filesystem::exists(settings::settings_file_path(), unreadable) && !unreadable) {
        settings::migrate_v1_settings();
    }
    logging::log_line(
        fmt::format("{} Drukvink v{} gestart", runtime_.config().name, app_version()));
    telemetry::start_telemetry(runtime_.config().base_url, std::string(app_version()));
    const AutostartState autostart = autostart_startup_step(runtime_);
    if (!runtime_.status().now().visible_mode) {
        // Without visible mode the program is set to the accessory policy before its tray icon
        // appears.
        runtime_.shell().set_activation_policy(shell::ActivationPolicy::Accessory);
    }
    if (auto tray = create_tray_icon(runtime_); !tray) {
        return failure(tray.error());
    }
    if (runtime_.status().now().visible_mode) {
        show_status_window(runtime_);
    }
    ipp_ = start_print_service();
    register_printer(false);
    // A program whose updates someone else manages runs no update loop; a package-managed one only
    // watches for its file being replaced.
    if (const auto& fixed = options_.updates_managed_by) {
        logging::log_line(
            fmt::format("Automatisch bijwerken staat uit: {} - {}", fixed->reason,
                        fixed->updater == lifecycle::FixedInstallation::Updater::PackageManager
                            ? "updates komen via het pakketbeheer"
                            : "Drukvink kan zichzelf hier niet bijwerken"));
        if (fixed->updater == lifecycle::FixedInstallation::Updater::PackageManager &&
            !options_.executable.empty()) {
            start_upgrade_watch(runtime_, {.executable = options_.executable,
                                           .package = fixed->package,
                                           .period = options_.upgrade_look_period});
        }
    } else {
        // A self-updating program first loads the update that failed to come up, if any, before
        // the update loop starts.
        load_refused_update(runtime_, options_.failed_update);
        // An install cut off by a kill or a power loss left its half-written file beside us.
        if (!options_.executable.empty()) {
            for (const auto& left : lifecycle::remove_interrupted_updates(options_.executable)) {
                logging::log_line(fmt::format("Onderbroken update opgeruimd: {}", left.string()));
            }
        }
        start_update_loop(runtime_, options_.update_period);
    }
    // The rejection dialog is posted, so it appears once the event loop runs.
    autostart_rejection_notice(runtime_, autostart);
    return {};
}

// The journal of the previous run gives both the jobs that run left unfinished, reported to the
// user here, and the print system's jobs, cancelled on a separate thread. The service then
// continues the same journal file.
std::unique_ptr<ipp::IppService> Application::start_print_service() {
    const auto journal = config::data_dir() / kJobJournalFile;
    const auto previous = ipp::JobJournal::read(journal);
    if (!previous.unfinished.empty()) {
        ShellHandOff desktop(runtime_);
        upload::report_interrupted_jobs(previous.unfinished, desktop, hand_off_config_);
    }
    if (!previous.print_system_jobs.empty()) {
        // The scheduler may be slow to answer; start-up does not wait for it.
        runtime_.spawn([this, jobs = previous.print_system_jobs] {
            start_thread_as("cancel-cut-off");
            queue_.cancel_interrupted_jobs(jobs);
        });
    }
    // The printer is this user's: only their processes, root's and the print system's backends
    // may reach it, and only jobs for this user are taken.
    const uid_t user = ::geteuid();
    // Allowed peers are the effective user and root, plus the print system account's id when that
    // account exists.
    std::vector<uid_t> peers = {user, 0};
    if (const auto backends = account_id(kPrintSystemAccount)) {
        peers.push_back(*backends);
    }
    return ipp::start_ipp_service(
        runtime_.config().name, runtime_.config().ipp_port, ipp_hooks(),
        {.journal = ipp::JournalFile{.path = journal, .previous = previous},
         .access = {.peer_accounts = std::move(peers),
                    .job_owner = queue_.config().user,
                    .program_owner = std::string(registration::kProgramOwner)}});
}

// Every hook runs on the IPP service's workers; each builds its own ShellHandOff for desktop
// access.
ipp::IppHooks Application::ipp_hooks() {
    return {
        .on_listening = [this](std::uint16_t port) { mark_printer_ready(runtime_, port); },
        .on_error =
            [this](ipp::IppErrorKind kind, const std::string& message) {
                report_printer_problem(runtime_, kind, message);
            },
        .on_request = [](std::uint16_t operation_id,
                         std::size_t body_length) { log_ipp_request(operation_id, body_length); },
        .on_job = [this](std::uint32_t job_id,
                         const std::filesystem::path& spool_file) -> ipp::JobResult {
            ShellHandOff desktop(runtime_);
            auto handed_off = upload::hand_off_job(job_id, spool_file, desktop, hand_off_config_);
            // Nothing of the job may linger in the print queue, whatever became of it.
            sweeper_.sweep_after_hand_off();
            return handed_off;
        },
        // What keeps a temporary queue alive is nobody's print.
        .is_own_document =
            [this](std::string_view document) { return queue_.is_renewal_document(document); },
        .is_program_printing = [this] { return program_printing_.load(); },
        .sending_jobs = [this] { return queue_.processing_jobs().value_or(std::vector<int>{}); },
        .on_too_large =
            [this](std::uint32_t job_id) {
                ShellHandOff desktop(runtime_);
                upload::report_too_large(job_id, desktop, hand_off_config_);
                sweeper_.sweep_after_hand_off();
            },
        .on_refused_connection =
            [this](const std::string& who) { refused_connections_.refused(who); },
    };
}

// keeping_ is exchanged so that only the first registration thread stays on to keep the queue.
// Later calls, such as the menu's re-register, register once and end. The result of register_now
// is dropped because outcomes reach the status through the keeper's callback.
void Application::register_printer(bool manual) {
    // On a thread the application owns and joins: its reports reach into the application.
    runtime_.spawn([this, manual] {
        start_thread_as("register-queue");
        (void)keeper_.register_now(manual);
        if (!keeping_.exchange(true)) {
            // The keeper pauses through runtime_.sleep_unless_stopping, so its waits follow the
            // runtime's stopping.
            keeper_.keep([this](auto pause) { return runtime_.sleep_unless_stopping(pause); });
        }
    });
}

// A plain launch shows the existing window; any other request goes through perform.
void Application::second_launch(const std::vector<std::string>& arguments) {
    const LaunchRequest request = launch_request(arguments);
    if (request == LaunchRequest::Open) {
        logging::log_line("Tweede instantie gestart - bestaand venster tonen.");
        show_status_window(runtime_);
        return;
    }
    perform(request);
}

void Application::perform(LaunchRequest request) {
    // A request without a tray item does nothing.
    if (const auto item = tray_item_for(request)) {
        handle_menu_item(runtime_, *item);
    }
}

void Application::quit() {
    logging::log_line("Stoppen via traymenu - printer deregistreren...");
    // Removing the queue can take a while, so it runs off the main thread. The exit is posted back
    // because the shell is only used there, and since it carries a code the exit handler lets it
    // through.
    runtime_.spawn([this] {
        keeper_.remove();
        runtime_.shell().post([this] { runtime_.shell().exit(0); });
    });
}

}  // namespace drukvink
