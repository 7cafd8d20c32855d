/*
 * Keeps the program's print queue registered with the print system and tidies its jobs.
 * Registration shells out to lpstat and lpadmin through run_cups_tool, and falls back to a
 * temporary queue over a CupsConnection when lpadmin is refused for lack of rights;
 * run_registration wraps register_once in retries and reporting. A temporary queue is kept alive
 * by renew_local_queue, which either asks for it again or prints a random token document under
 * kProgramOwner, waits for that job to end and purges it. Job tidying opens one connection per
 * call in for_each_job and works on this account's unfinished jobs only.
 */
#include "registration/print_queue.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/printer_identity.h"
#include "logging/log.h"
#include "registration/cups_connection.h"
#include "util/file_io.h"
#include "util/run_tool.h"

namespace drukvink::registration {
namespace {

using logging::log_line;

// How many times run_registration calls register_once; retry_delay is slept only between attempts,
// so three attempts sleep twice.
constexpr int kAttempts = 3;

// A line that no print of any program would be: the product's name and 128 random bits.
std::string renewal_token() {
    std::array<unsigned char, 16> bytes{};
    std::size_t filled = 0;
    // getrandom may fill fewer bytes than asked or return -1 when interrupted; the loop keeps
    // asking until all 16 bytes are filled, and a negative answer just asks again.
    while (filled < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
        }
    }
    // Each byte becomes two lowercase hex digits, so the token is 32 hex digits; a byte 0x0a is
    // written "0a". The trailing newline is part of the document and must match in
    // is_renewal_document.
    return fmt::format("drukvink-renewal {:02x}\n", fmt::join(bytes, ""));
}

// The print system's tools run untranslated: whether they refused for lack of rights is told by
// their words, which the user's language would change.
Result<std::string> run_cups_tool(std::string_view program,
                                  const std::vector<std::string>& arguments) {
    // is_rights_refusal matches English status texts, so every tool runs in the C locale whatever
    // the user's language is.
    return run_tool(program, arguments, ChildLocale::C);
}

// Tells the reporter that a print of the program's own is under way, for as long as it lives.
class OwnPrintUnderWay {
public:
    // Holds a reference, so it must not outlive the reporter; the destructor reports false on
    // every way out of the scope, failures and early returns included.
    explicit OwnPrintUnderWay(const RegistrationReporter& reporter) : reporter_(reporter) {
        if (reporter_.own_print) {
            reporter_.own_print(true);
        }
    }
    ~OwnPrintUnderWay() {
        if (reporter_.own_print) {
            reporter_.own_print(false);
        }
    }
    OwnPrintUnderWay(const OwnPrintUnderWay&) = delete;
    OwnPrintUnderWay& operator=(const OwnPrintUnderWay&) = delete;

private:
    const RegistrationReporter& reporter_;
};

}  // namespace

std::string QueueConfig::device_uri() const {
    return config::printer_uri(ipp_port);
}

std::string QueueConfig::description() const {
    return config::printer_info(name);
}

// Matching is by suffix and case-sensitive: "lpadmin: Forbidden" is a refusal, while "Forbidden
// printer" or "lpadmin: forbidden" is not.
bool is_rights_refusal(std::string_view error) {
    // The IPP status texts CUPS's tools print when the account lacks the right.
    for (const std::string_view refusal : {"Forbidden", "Unauthorized", "Not Authorized"}) {
        if (error.ends_with(refusal)) {
            return true;
        }
    }
    return false;
}

// The token is made once per instance; a copy of the PrintQueue copies the string, so copies
// recognise the same renewal prints.
PrintQueue::PrintQueue(QueueConfig config, RegistrationReporter reporter)
    : config_(std::move(config)),
      reporter_(std::move(reporter)),
      renewal_document_(renewal_token()) {}

Result<QueueKind> PrintQueue::run_registration(bool manual, FailureNotice notice) const {
    const bool tell = notice == FailureNotice::Tell;
    if (tell) {
        log_line("Printer registreren...");
    }
    // Only the last attempt's failure is kept; its rights_refused flag decides which dialog text
    // report_registration_failure shows.
    AttemptFailure last;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        auto registered = register_once();
        if (registered) {
            log_line(*registered == QueueKind::Permanent
                         ? fmt::format("Printer \"{}\" geregistreerd", config_.name)
                         : fmt::format("Printer \"{}\" geregistreerd als tijdelijke printer "
                                       "(zonder beheerrechten)",
                                       config_.name));
            // Success is logged even in quiet mode; only failures are kept quiet.
            return *registered;
        }
        last = std::move(registered.error());
        if (attempt < kAttempts) {
            if (tell) {
                log_line(fmt::format("Printerregistratie poging {} mislukt: {} - opnieuw...",
                                     attempt, last.text));
            }
            std::this_thread::sleep_for(config_.retry_delay);
        }
    }
    if (tell) {
        report_registration_failure(last, kAttempts, manual);
    }
    // The caller sees only the text; whether rights were refused is used only inside the report.
    return failure(std::move(last.text));
}

PrintQueue::Attempt PrintQueue::register_once() const {
    const std::string uri = config_.device_uri();
    // lpstat -v fails when no such queue exists, which skips straight to adding it; when it
    // succeeds, a plain substring search for our device URI decides whether the queue is ours, and
    // otherwise the queue is deleted and added anew.
    if (auto listed = run_cups_tool("lpstat", {"-v", config_.name})) {
        if (listed->find(uri) != std::string::npos) {
            return settle_present_queue();
        }
        // A queue of our name that points elsewhere: replace it rather than patch it.
        (void)run_cups_tool("lpadmin", {"-x", config_.name});
    }
    // -E enables the queue and lets it accept jobs; the "everywhere" model has the scheduler build
    // the driver from the IPP printer's own attributes.
    std::vector<std::string> add = {"-p",
                                    config_.name,
                                    "-E",
                                    "-v",
                                    uri,
                                    "-m",
                                    std::string(kQueueModel),
                                    "-D",
                                    config_.description(),
                                    "-L",
                                    std::string(config::kPrinterLocation),
                                    "-o",
                                    std::string(kQueueErrorPolicy)};
    if (!config_.user.empty()) {
        // Another account's prints would land in this user's web app account.
        add.insert(add.end(), {"-u", "allow:" + config_.user});
    }
    // After a successful add the operation policy is applied; a failure there is only logged and
    // the queue still counts as permanent.
    auto added = run_cups_tool("lpadmin", add);
    if (added) {
        set_op_policy();
        return QueueKind::Permanent;
    }
    // Only a rights refusal leads to the temporary queue; any other lpadmin error fails the
    // attempt with rights_refused left false.
    if (is_rights_refusal(added.error())) {
        return register_local(added.error());
    }
    return std::unexpected(AttemptFailure{.text = std::move(added.error())});
}

PrintQueue::Attempt PrintQueue::register_local(const std::string& refusal) const {
    // Every failure on this path carries rights_refused, so the user is told about the missing
    // right rather than to retry, and the text joins the lpadmin refusal with the temporary
    // queue's own reason.
    const auto refused = [&](std::string_view why) {
        return std::unexpected(
            AttemptFailure{.text = fmt::format("{}; tijdelijke printer: {}", refusal, why),
                           .rights_refused = true});
    };
    // cancel_limit serves as both the connect deadline and each exchange's deadline.
    auto cups = CupsConnection::open(config_.cancel_limit);
    if (!cups) {
        return refused(cups.error());
    }
    auto created = cups->create_local_printer(local_printer());
    if (!created) {
        return refused(created.error());
    }
    // The print system answers the same for a queue of that name that was already there; only
    // one that leads to us will do.
    if (!is_present()) {
        return refused(fmt::format("een andere printer heet al \"{}\"", config_.name));
    }
    return QueueKind::Local;
}

// Reads the queue's facts once and uses them for three decisions; when they cannot be read, every
// fix-up is applied as though the queue were permanent and out of date.
QueueKind PrintQueue::settle_present_queue() const {
    // Not knowing, the queue counts as permanent: should it be a temporary one after all, the
    // check that the queue is still there makes it again.
    auto cups = CupsConnection::open(config_.cancel_limit);
    // An open failure is folded into a facts failure, so both cases take the same unknown path
    // below.
    auto facts = cups ? cups->queue_facts(config_.name)
                      : Result<CupsConnection::QueueFacts>(failure(cups.error()));
    if (facts && facts->temporary) {
        return QueueKind::Local;
    }
    // A queue an earlier version made is open to every account; so is one the list cannot be
    // read of, as far as we know.
    if (!config_.user.empty() &&
        (!facts || facts->allowed_users != std::vector<std::string>{config_.user})) {
        // Runs for any allow list other than exactly one entry equal to the user: an empty (open)
        // list or {"anna","bob"} for user "anna" both trigger it.
        restrict_to_user();
    }
    // Reapplied only when the configured policy differs from the reported one or the facts are
    // unknown, to spare an lpadmin call.
    if (!config_.op_policy.empty() && (!facts || facts->op_policy != config_.op_policy)) {
        set_op_policy();
    }
    return QueueKind::Permanent;
}

void PrintQueue::set_op_policy() const {
    // register_once calls this unconditionally, so the empty check is what leaves the policy alone
    // when none is configured.
    if (config_.op_policy.empty()) {
        return;
    }
    // A scheduler without the policy keeps the queue as it is: the allow list and the service's
    // own check of the job's account still hold.
    if (auto set = run_cups_tool(
            "lpadmin", {"-p", config_.name, "-o", "printer-op-policy=" + config_.op_policy});
        !set) {
        log_line(fmt::format("Printer \"{}\" beleid {} geven mislukt: {}", config_.name,
                             config_.op_policy, set.error()));
    }
}

void PrintQueue::restrict_to_user() const {
    // A failure is only logged; the queue stays as it is and registration still succeeds.
    if (auto fixed = run_cups_tool("lpadmin", {"-p", config_.name, "-u", "allow:" + config_.user});
        !fixed) {
        log_line(fmt::format("Printer \"{}\" alleen voor {} instellen mislukt: {}", config_.name,
                             config_.user, fixed.error()));
    }
}

bool PrintQueue::is_present() const {
    auto listed = run_cups_tool("lpstat", {"-v", config_.name});
    // The same substring test as register_once; an lpstat failure counts as absent.
    return listed && listed->find(config_.device_uri()) != std::string::npos;
}

LocalPrinter PrintQueue::local_printer() const {
    return {.name = config_.name,
            .device_uri = config_.device_uri(),
            .info = config_.description(),
            .location = std::string(config::kPrinterLocation)};
}

Result<Renewal> PrintQueue::renew_local_queue(std::optional<Renewal> known) const {
    auto cups = CupsConnection::open(config_.cancel_limit);
    if (!cups) {
        return failure(std::move(cups.error()));
    }
    // nullopt and Recreated both try recreating first; OwnJob skips it, since an earlier renewal
    // found that asking again does not count as use. A failed recreate falls through to printing.
    if (known != Renewal::OwnJob && recreate_local_queue(*cups)) {
        return Renewal::Recreated;
    }
    if (auto printed = print_own_job(*cups); !printed) {
        return failure(std::move(printed.error()));
    }
    return Renewal::OwnJob;
}

bool PrintQueue::recreate_local_queue(CupsConnection& cups) const {
    // How long ago the state may have changed for a queue that was just renewed.
    constexpr long kFreshSeconds = 2;
    if (!cups.create_local_printer(local_printer())) {
        return false;
    }
    const auto facts = cups.queue_facts(config_.name);
    // now is 0 when the scheduler does not report its clock, which would make any difference pass,
    // hence the guard. With now 1000 and state_changed 999 the difference is 1, within 2, so it
    // counts; with 900 it is 100 and the own print is used.
    return facts && facts->temporary && facts->now > 0 &&
           facts->now - facts->state_changed <= kFreshSeconds;
}

Result<void> PrintQueue::print_own_job(CupsConnection& cups) const {
    // The scheduler ends such a job within seconds: our printer answers it at once.
    constexpr auto kEndLimit = std::chrono::seconds(30);
    constexpr auto kEndPoll = std::chrono::milliseconds(200);
    // Declared before under_way, so the requesting user is switched back only after the reporter
    // has been told the print ended.
    const ScopedCupsUser as_program{std::string(kProgramOwner)};
    const OwnPrintUnderWay under_way(reporter_);
    auto job = cups.print_raw(config_.name, fmt::format("{} - printer actief houden", config_.name),
                              renewal_document_);
    if (!job) {
        return failure(std::move(job.error()));
    }
    const auto deadline = std::chrono::steady_clock::now() + kEndLimit;
    for (;;) {
        auto state = cups.job_state(*job);
        if (!state) {
            return failure(std::move(state.error()));
        }
        // IPP numbers the ended states from canceled (7) upward, aborted and completed included; a
        // state of 0, meaning not reported, keeps polling until the deadline.
        if (*state >= cups_job_state::kCanceled) {
            break;
        }
        // At 200 ms per poll the 30 s limit allows about 150 state queries before giving up; the
        // job is then left unpurged.
        if (std::chrono::steady_clock::now() >= deadline) {
            return failure(
                fmt::format("printopdracht {} niet afgerond binnen {} s", *job, kEndLimit.count()));
        }
        std::this_thread::sleep_for(kEndPoll);
    }
    // Nothing of the program's own print stays in the scheduler's history.
    return cups.purge_job(config_.name, *job);
}

bool PrintQueue::is_renewal_document(std::string_view document) const {
    // Exact equality: a document with extra bytes or another run's token is not taken for a
    // renewal print.
    return document == renewal_document_;
}

void PrintQueue::report_registration_failure(const AttemptFailure& failure, int attempts,
                                             bool manual) const {
    const std::string& error = failure.text;
    log_line(fmt::format("Printerregistratie mislukt: {}", error));
    // The telemetry event carries the attempt count and whether the user asked for the
    // registration; the dialog appears only for a manual one.
    if (reporter_.record_error) {
        reporter_.record_error("printer.register", error,
                               nlohmann::json{{"attempts", attempts}, {"manual", manual}});
    }
    if (manual && reporter_.show_error_dialog) {
        // Without the right to add printers, starting the program differently does not help;
        // the user is told who can give the right.
        reporter_.show_error_dialog(
            fmt::format("{} - Registratiefout", config_.name),
            failure.rights_refused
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
    (void)run_cups_tool("lpadmin", {"-x", config_.name});
}

void PrintQueue::clear_print_queue() const {
    // Held and stopped jobs are the ones the print system would keep; pending and processing ones
    // are left to print.
    const auto left_behind = [](const CupsJob& job) {
        return job.state == cups_job_state::kHeld || job.state == cups_job_state::kStopped;
    };
    if (auto cleared = for_each_job(left_behind,
                                    [&](CupsConnection& cups, int job_id) {
                                        return cups.cancel_job(config_.name, job_id);
                                    });
        !cleared) {
        // The success line is skipped on any failure, even when only one job could not be
        // cancelled.
        report_clearing_failure(cleared.error());
        return;
    }
    log_line(fmt::format("Wachtrij van \"{}\" geleegd", config_.name));
}

void PrintQueue::cancel_interrupted_jobs(const std::vector<int>& job_ids) const {
    // Returns early so an empty list opens no connection to the scheduler.
    if (job_ids.empty()) {
        return;
    }
    const auto interrupted = [&](const CupsJob& job) {
        // A linear search per job, which is fine for the handful of ids a run leaves behind.
        return std::ranges::find(job_ids, job.id) != job_ids.end();
    };
    if (auto cancelled = for_each_job(interrupted,
                                      [&](CupsConnection& cups, int job_id) {
                                          return cups.cancel_job(config_.name, job_id);
                                      });
        !cancelled) {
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
    auto listed =
        for_each_job([](const CupsJob& job) { return job.state == cups_job_state::kProcessing; },
                     [&](CupsConnection&, int job_id) {
                         processing.push_back(job_id);
                         // The action never fails, so a failure here can only come from connecting
                         // or from listing the jobs.
                         return Result<void>{};
                     });
    if (!listed) {
        return failure(std::move(listed.error()));
    }
    return processing;
}

Result<void> PrintQueue::for_each_job(
    const std::function<bool(const CupsJob&)>& wanted,
    const std::function<Result<void>(CupsConnection&, int job_id)>& action) const {
    auto cups = CupsConnection::open(config_.cancel_limit);
    if (!cups) {
        return failure(std::move(cups.error()));
    }
    // Only this account's unfinished jobs are listed, so other accounts' jobs never reach
    // `wanted`.
    auto jobs = cups->active_jobs(config_.name, WhoseJobs::Mine);
    if (!jobs) {
        return failure(std::move(jobs.error()));
    }
    Result<void> first_failure;
    for (const CupsJob& job : *jobs) {
        if (!wanted(job)) {
            continue;
        }
        // first_failure starts as success, so only the first failing action is stored and later
        // ones do not overwrite it; with jobs 5, 6 and 7 where 6 and 7 fail, all three are tried
        // and 6's error is returned.
        if (auto done = action(*cups, job.id); !done && first_failure) {
            first_failure = std::move(done);
        }
    }
    return first_failure;
}

}  // namespace drukvink::registration
