#include "registration/print_queue.h"

#include <pthread.h>

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/app_config.h"
#include "logging/log.h"
#include "registration/cups_jobs.h"
#include "registration/run_tool.h"
#include "util/file_io.h"

namespace drukvink::registration {
namespace {

using logging::log_line;

constexpr int kAttempts = 3;

}  // namespace

std::string QueueSettings::device_uri() const {
    return fmt::format("ipp://127.0.0.1:{}/ipp/print", ipp_port);
}

std::string QueueSettings::description() const {
    return fmt::format("{} - online printopdracht aanmaken", name);
}

QueueSettings default_queue_settings() {
    const AppConfig& config = app_config();
    return QueueSettings{.name = config.name, .ipp_port = config.ipp_port};
}

bool is_rights_refusal(std::string_view error) {
    // The IPP status texts CUPS's tools print when the account lacks the right.
    for (const std::string_view refusal : {"Forbidden", "Unauthorized", "Not Authorized"}) {
        if (error.ends_with(refusal)) {
            return true;
        }
    }
    return false;
}

PrintQueue::PrintQueue(QueueSettings settings, RegistrationReporter reporter)
    : settings_(std::move(settings)), reporter_(std::move(reporter)) {}

void PrintQueue::register_printer(bool manual) const {
    try {
        std::thread([queue = *this, manual] {
            ::pthread_setname_np(::pthread_self(), "register-queue");
            (void)queue.run_registration(manual);
        }).detach();
    } catch (const std::system_error& error) {
        // No thread, no attempt: report it like a registration that failed.
        report_registration_failure(error.what(), 0, manual);
    }
}

Result<void> PrintQueue::run_registration(bool manual) const {
    log_line("Printer registreren...");
    std::string error;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        auto registered = register_once();
        if (registered) {
            log_line(fmt::format("Printer \"{}\" geregistreerd", settings_.name));
            return {};
        }
        error = std::move(registered.error());
        if (attempt < kAttempts) {
            log_line(fmt::format("Printerregistratie poging {} mislukt: {} - opnieuw...", attempt,
                                 error));
            std::this_thread::sleep_for(settings_.retry_delay);
        }
    }
    report_registration_failure(error, kAttempts, manual);
    return failure(std::move(error));
}

Result<void> PrintQueue::register_once() const {
    const std::string uri = settings_.device_uri();
    if (auto listed = run_tool("lpstat", {"-v", settings_.name})) {
        if (listed->find(uri) != std::string::npos) {
            return {};
        }
        // A queue of our name that points elsewhere: replace it rather than patch it.
        (void)run_tool("lpadmin", {"-x", settings_.name});
    }
    auto added =
        run_tool("lpadmin", {"-p", settings_.name, "-E", "-v", uri, "-m", std::string(kQueueModel),
                             "-D", settings_.description(), "-L", std::string(kQueueLocation), "-o",
                             std::string(kQueueErrorPolicy)});
    if (!added) {
        return failure(std::move(added.error()));
    }
    return {};
}

void PrintQueue::report_registration_failure(const std::string& error, int attempts,
                                             bool manual) const {
    log_line(fmt::format("Printerregistratie mislukt: {}", error));
    if (reporter_.record_error) {
        reporter_.record_error("printer.register", error,
                               nlohmann::json{{"attempts", attempts}, {"manual", manual}});
    }
    if (manual && reporter_.show_error_dialog) {
        // Without the right to add printers, starting the program differently does not help;
        // the user is told who can give the right.
        reporter_.show_error_dialog(
            fmt::format("{} - Registratiefout", settings_.name),
            is_rights_refusal(error)
                ? fmt::format("Kon de printer niet registreren: {}. Je account mag geen printers "
                              "toevoegen. Vraag een beheerder om je account toe te voegen aan de "
                              "groep lpadmin en start Drukvink daarna opnieuw.",
                              error)
                : fmt::format("Kon de printer niet registreren: {}. Probeer de app als "
                              "administrator te starten.",
                              error));
    }
}

void PrintQueue::remove_printer() const {
    (void)run_tool("lpadmin", {"-x", settings_.name});
}

void PrintQueue::clear_print_queue() const {
    if (auto cleared = cancel_jobs({cups_job_state::kHeld, cups_job_state::kStopped}); !cleared) {
        report_clearing_failure(cleared.error());
        return;
    }
    log_line(fmt::format("Wachtrij van \"{}\" geleegd", settings_.name));
}

void PrintQueue::cancel_interrupted_jobs() const {
    if (auto cancelled = cancel_jobs({cups_job_state::kProcessing}); !cancelled) {
        report_clearing_failure(cancelled.error());
    }
}

void PrintQueue::report_clearing_failure(const std::string& error) const {
    log_line(fmt::format("Wachtrij legen mislukt: {}", error));
    if (reporter_.record_error) {
        reporter_.record_error("printer.clear_queue", error, nlohmann::json::object());
    }
}

Result<std::vector<int>> PrintQueue::processing_jobs() const {
    std::vector<int> processing;
    auto listed = for_each_job(cups_job_state::kProcessing, [&](CupsConnection&, int job_id) {
        processing.push_back(job_id);
        return Result<void>{};
    });
    if (!listed) {
        return failure(std::move(listed.error()));
    }
    return processing;
}

Result<void> PrintQueue::cancel_jobs(std::initializer_list<int> states) const {
    for (const int state : states) {
        auto cancelled = for_each_job(state, [&](CupsConnection& cups, int job_id) {
            return cups.cancel_job(settings_.name, job_id);
        });
        if (!cancelled) {
            return cancelled;
        }
    }
    return {};
}

Result<void> PrintQueue::for_each_job(
    int state, const std::function<Result<void>(CupsConnection&, int job_id)>& action) const {
    auto cups = CupsConnection::open(settings_.cancel_limit);
    if (!cups) {
        return failure(std::move(cups.error()));
    }
    auto jobs = cups->active_jobs(settings_.name);
    if (!jobs) {
        return failure(std::move(jobs.error()));
    }
    for (const CupsJob& job : *jobs) {
        if (job.state != state) {
            continue;
        }
        if (auto done = action(*cups, job.id); !done) {
            return done;
        }
    }
    return {};
}

}  // namespace drukvink::registration
