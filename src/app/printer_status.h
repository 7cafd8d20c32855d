#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "app/runtime.h"
#include "ipp/ipp_service.h"
#include "registration/print_queue.h"

// How the printer's status follows the IPP service and the queue's registration.

namespace drukvink {

// The service's hooks: listening, failures and every request.
void mark_printer_ready(Runtime& runtime, std::uint16_t port);
void report_printer_problem(Runtime& runtime, ipp::IppErrorKind kind, const std::string& message);
void log_ipp_request(std::uint16_t operation_id, std::size_t body_length);

// Logs connections the service closed because another account's process made them: the first
// at once, then at most one line per interval, which counts the ones it left out. Safe to call
// from any thread.
class RefusedConnectionLog {
public:
    static constexpr std::chrono::seconds kInterval{10};

    void refused(const std::string& who,
                 std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

private:
    std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> last_line_;
    std::size_t left_out_ = 0;
};

// The print queue's registration ended: the printer is ready only with the queue in place, and
// a registration that failed is the status's problem until one succeeds.
void report_queue_registration(Runtime& runtime, const Result<registration::QueueKind>& outcome);

}  // namespace drukvink
