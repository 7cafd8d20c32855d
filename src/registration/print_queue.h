#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace drukvink::registration {

class CupsConnection;
struct CupsJob;
struct LocalPrinter;

// The print-system queue this program keeps registered, and how long its operations wait.
struct QueueConfig {
    std::string name;        // queue name; also the brand name that starts dialog titles
    std::uint16_t ipp_port;  // where our IPP endpoint listens on 127.0.0.1
    // The only account the queue accepts jobs from (CUPS's allow list); none leaves it open.
    std::string user;
    // The scheduler's operation policy for a permanent queue (printer-op-policy); none leaves
    // the queue's policy as it is. With "authenticated" a job must come from the account it
    // names: the scheduler checks it (locally by the socket's peer), where the allow list alone
    // believes whatever name a client sends.
    std::string op_policy;
    std::chrono::milliseconds retry_delay{1500};   // between registration attempts
    std::chrono::milliseconds cancel_limit{5000};  // for each exchange with the scheduler

    [[nodiscard]] std::string device_uri() const;
    [[nodiscard]] std::string description() const;
};

inline constexpr std::string_view kQueueModel = "everywhere";
// A job the printer could not take ends aborted instead of being retried or stopping the queue,
// so the prints after it still go through.
inline constexpr std::string_view kQueueErrorPolicy = "printer-error-policy=abort-job";

// How the queue came to be. A permanent queue is added with lpadmin, which takes the right to
// administer printers; without that right the print system still lets any account make a
// temporary queue for an IPP printer, which it drops once the queue has been idle for a while
// (see PrintQueue::renew_local_queue).
enum class QueueKind : std::uint8_t { Permanent, Local };

// How a temporary queue was kept from being dropped as idle.
enum class Renewal : std::uint8_t {
    Recreated,  // asked for again, which the scheduler counts as use (CUPS 2.4.8 and later)
    OwnJob,     // a print of the program's own (see PrintQueue::renew_local_queue)
};

// The name the program prints its own documents under. No login can have it (a colon ends the
// name in the account database), so such a job is never one of the user's: their desktop does
// not announce it and their job list does not show it.
inline constexpr std::string_view kProgramOwner = "drukvink:onderhoud";

// The policy that makes the scheduler check who submits a job, as Debian's CUPS defines it.
inline constexpr std::string_view kAuthenticatedPolicy = "authenticated";
// The scheduler's ordinary policy: the job's owner is the name the client gives.
inline constexpr std::string_view kDefaultPolicy = "default";

// Whether a failed registration is told (log, telemetry, dialog) or kept quiet: a failure that
// goes on is told once, when it starts.
enum class FailureNotice : std::uint8_t { Tell, Quiet };

// Whether a tool's error text, in the C locale, is the print system refusing for lack of
// rights (the account may not add printers).
[[nodiscard]] bool is_rights_refusal(std::string_view error);

// What the queue operations need from telemetry and the dialogs. The application wires these to
// the real ones; an empty member is skipped.
struct RegistrationReporter {
    // Records a telemetry event of type "error".
    std::function<void(const std::string& code, const std::string& message,
                       const nlohmann::json& meta)>
        record_error;
    std::function<void(const std::string& title, const std::string& body)> show_error_dialog;
    // Told when a print of the program's own (a renewal) starts and when it has ended: what
    // reaches our printer meanwhile without a user's name is that print's traffic.
    std::function<void(bool under_way)> own_print;
};

// Creates, checks and removes the queue through the print system's command-line tools (lpstat,
// lpadmin, found on the search path) and tidies its jobs through the scheduler's library. Keeps
// no state of its own: whether the queue exists is asked of the print system every time. Cheap
// to copy.
class PrintQueue {
public:
    PrintQueue(QueueConfig config, RegistrationReporter reporter);

    // The registration, on the calling thread: up to three attempts; the outcome goes to the
    // log, telemetry and, when the user asked for it (`manual`), an error dialog. A quiet one
    // logs only its success. Answers how the queue is there, or the last attempt's error text.
    Result<QueueKind> run_registration(bool manual,
                                       FailureNotice notice = FailureNotice::Tell) const;

    // Whether the print system has our queue, pointing at our printer.
    [[nodiscard]] bool is_present() const;

    // A temporary queue lives on only while it is used. The scheduler is asked for it again,
    // and where that does not count as use (the queue's state-change time stays where it
    // was), a document of a few bytes is printed to it under kProgramOwner; it reaches our
    // printer like any print, is recognised there by is_renewal_document(), and the job is
    // removed from the scheduler's history once it has ended. `known` is the way an earlier
    // renewal found to work. Answers the way taken.
    [[nodiscard]] Result<Renewal> renew_local_queue(std::optional<Renewal> known) const;

    // Whether the document is one of this run's renewal prints; they carry a token made at
    // random for the run, so no other program's print is taken for one.
    [[nodiscard]] bool is_renewal_document(std::string_view document) const;

    // Deletes the queue; any failure is silent, a queue that is already gone included. A
    // temporary queue that this account may not delete is left for the print system to drop.
    void remove_printer() const;

    // Cancels this account's jobs in the queue that the print system holds (for a retry) or
    // has stopped, so nothing lingers there; jobs waiting their turn or being sent are the
    // user's prints on their way and are left alone. Other accounts' jobs are not ours to
    // touch. A job that cannot be cancelled does not keep the others; failures are logged and
    // recorded, never shown.
    void clear_print_queue() const;

    // Cancels those of the jobs that have not ended, when a run of ours ended while the print
    // system was sending them: their documents went with that run, and the print system must
    // not go on to record them printed. Jobs that came later are left to print.
    void cancel_interrupted_jobs(const std::vector<int>& job_ids) const;

    // The ids of this account's jobs in the queue that are being sent to a printer right now.
    [[nodiscard]] Result<std::vector<int>> processing_jobs() const;

    [[nodiscard]] const QueueConfig& config() const { return config_; }

private:
    // Why an attempt failed: the tools' text, and whether the account lacks the right to add
    // printers (which trying again does not change).
    struct AttemptFailure {
        std::string text;
        bool rights_refused = false;
    };
    using Attempt = std::expected<QueueKind, AttemptFailure>;

    [[nodiscard]] Attempt register_once() const;
    // The queue as a temporary one, when lpadmin was refused for lack of rights.
    [[nodiscard]] Attempt register_local(const std::string& refusal) const;
    [[nodiscard]] LocalPrinter local_printer() const;
    // Asks for the temporary queue again; true when the scheduler counted that as use.
    [[nodiscard]] bool recreate_local_queue(CupsConnection& cups) const;
    [[nodiscard]] Result<void> print_own_job(CupsConnection& cups) const;
    // How a queue that is there already was made; a permanent one gets the allow list of
    // `config_.user` when it lacks it (a failure is logged and leaves the queue as it is).
    [[nodiscard]] QueueKind settle_present_queue() const;
    void restrict_to_user() const;
    void set_op_policy() const;
    // Runs the action for each of this account's jobs in the queue that `wanted` picks, over
    // one connection to the scheduler. A failing action does not stop the others; the answer is
    // the first failure.
    [[nodiscard]] Result<void> for_each_job(
        const std::function<bool(const CupsJob&)>& wanted,
        const std::function<Result<void>(CupsConnection&, int job_id)>& action) const;
    void report_clearing_failure(const std::string& error) const;
    void report_registration_failure(const AttemptFailure& failure, int attempts,
                                     bool manual) const;

    QueueConfig config_;
    RegistrationReporter reporter_;
    std::string renewal_document_;
};

}  // namespace drukvink::registration
