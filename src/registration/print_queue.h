#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace drukvink::registration {

// The print-system queue this program keeps registered, and how long its operations wait.
struct QueueSettings {
    std::string name;        // queue name; also the brand name that starts dialog titles
    std::uint16_t ipp_port;  // where our IPP endpoint listens on 127.0.0.1
    std::chrono::milliseconds retry_delay{1500};   // between registration attempts
    std::chrono::milliseconds cancel_limit{5000};  // for emptying the queue

    [[nodiscard]] std::string device_uri() const;
    [[nodiscard]] std::string description() const;
};

inline constexpr std::string_view kQueueLocation = "Lokale virtuele printer";
inline constexpr std::string_view kQueueModel = "everywhere";

// The queue of this process's configuration, with the production delays.
[[nodiscard]] QueueSettings default_queue_settings();

// What the queue operations need from telemetry and the dialogs. The application wires these to
// the real ones; an empty member is skipped.
struct RegistrationReporter {
    // Records a telemetry event of type "error".
    std::function<void(const std::string& code, const std::string& message,
                       const nlohmann::json& meta)>
        record_error;
    std::function<void(const std::string& title, const std::string& body)> show_error_dialog;
};

// "cancel timeout na 5s": a tool that outlived its limit, the limit given in seconds.
[[nodiscard]] std::string timeout_text(std::string_view program, std::chrono::milliseconds limit);

// Creates, checks, removes and empties the queue through the print system's command-line tools
// (lpstat, lpadmin, cancel, found on the search path). Keeps no state of its own: whether the
// queue exists is asked of the print system every time. Cheap to copy.
class PrintQueue {
public:
    PrintQueue(QueueSettings settings, RegistrationReporter reporter);

    // Runs the registration on a new thread of its own and returns at once; the outcome goes
    // to the log, telemetry and, when the user asked for it (`manual`), an error dialog.
    void register_printer(bool manual) const;

    // The registration itself, on the calling thread: up to three attempts.
    void run_registration(bool manual) const;

    // Deletes the queue; any failure is silent, a queue that is already gone included.
    void remove_printer() const;

    // Cancels every job in the queue, waiting at most the cancel limit; failures are logged
    // and recorded, never shown.
    void clear_print_queue() const;

    [[nodiscard]] const QueueSettings& settings() const { return settings_; }

private:
    [[nodiscard]] Result<void> register_once() const;
    [[nodiscard]] Result<void> cancel_all_jobs() const;
    void report_registration_failure(const std::string& error, int attempts, bool manual) const;

    QueueSettings settings_;
    RegistrationReporter reporter_;
};

}  // namespace drukvink::registration
