#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace drukvink::registration {

class CupsConnection;

// The print-system queue this program keeps registered, and how long its operations wait.
struct QueueSettings {
    std::string name;        // queue name; also the brand name that starts dialog titles
    std::uint16_t ipp_port;  // where our IPP endpoint listens on 127.0.0.1
    std::chrono::milliseconds retry_delay{1500};   // between registration attempts
    std::chrono::milliseconds cancel_limit{5000};  // for each exchange with the scheduler

    [[nodiscard]] std::string device_uri() const;
    [[nodiscard]] std::string description() const;
};

inline constexpr std::string_view kQueueLocation = "Lokale virtuele printer";
inline constexpr std::string_view kQueueModel = "everywhere";
// A job the printer could not take ends aborted instead of being retried or stopping the queue,
// so the prints after it still go through.
inline constexpr std::string_view kQueueErrorPolicy = "printer-error-policy=abort-job";

// The queue of this process's configuration, with the production delays.
[[nodiscard]] QueueSettings default_queue_settings();

// Whether a tool's error text is the print system refusing for lack of rights (the account may
// not add printers), as CUPS words it.
[[nodiscard]] bool is_rights_refusal(std::string_view error);

// What the queue operations need from telemetry and the dialogs. The application wires these to
// the real ones; an empty member is skipped.
struct RegistrationReporter {
    // Records a telemetry event of type "error".
    std::function<void(const std::string& code, const std::string& message,
                       const nlohmann::json& meta)>
        record_error;
    std::function<void(const std::string& title, const std::string& body)> show_error_dialog;
};

// Creates, checks and removes the queue through the print system's command-line tools (lpstat,
// lpadmin, found on the search path) and tidies its jobs through the scheduler's library. Keeps
// no state of its own: whether the queue exists is asked of the print system every time. Cheap
// to copy.
class PrintQueue {
public:
    PrintQueue(QueueSettings settings, RegistrationReporter reporter);

    // Runs the registration on a new thread of its own and returns at once; the outcome goes
    // to the log, telemetry and, when the user asked for it (`manual`), an error dialog.
    void register_printer(bool manual) const;

    // The registration itself, on the calling thread: up to three attempts. Answers the
    // outcome, the last attempt's error text on failure.
    Result<void> run_registration(bool manual) const;

    // Deletes the queue; any failure is silent, a queue that is already gone included.
    void remove_printer() const;

    // Cancels the queue's jobs that the print system holds (for a retry) or has stopped, so
    // nothing lingers there; jobs waiting their turn or being sent are the user's prints on
    // their way and are left alone. Failures are logged and
    // recorded, never shown.
    void clear_print_queue() const;

    // Cancels the jobs the print system is sending to our printer, when a run of ours ended
    // in the middle of them: the document is gone with that run, and the print system must not
    // go on to record them printed. Called before the service listens again.
    void cancel_interrupted_jobs() const;

    // The ids of the queue's jobs being sent to a printer right now.
    [[nodiscard]] Result<std::vector<int>> processing_jobs() const;

    [[nodiscard]] const QueueSettings& settings() const { return settings_; }

private:
    [[nodiscard]] Result<void> register_once() const;
    // Cancels the queue's jobs that are in one of the states.
    [[nodiscard]] Result<void> cancel_jobs(std::initializer_list<int> states) const;
    // Runs the action for each of the queue's jobs in the state, over one connection to the
    // scheduler; stops at the first failure.
    [[nodiscard]] Result<void> for_each_job(
        int state, const std::function<Result<void>(CupsConnection&, int job_id)>& action) const;
    void report_clearing_failure(const std::string& error) const;
    void report_registration_failure(const std::string& error, int attempts, bool manual) const;

    QueueSettings settings_;
    RegistrationReporter reporter_;
};

}  // namespace drukvink::registration
