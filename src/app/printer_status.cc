/*
 * Bridges the IPP service's hooks to the log, telemetry, the shown status and error dialogs.
 * Status changes go through StatusModel::change. Its callback may return false to leave the state
 * untouched, and report_printer_problem uses that answer to tell start-up failures from later
 * problems. RefusedConnectionLog rate-limits refused-connection lines under its own mutex.
 */
#include "app/printer_status.h"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "app/dialogs.h"
#include "app/status_window.h"
#include "app/tray.h"
#include "ipp/codec.h"
#include "logging/log.h"
#include "telemetry/queue.h"

namespace drukvink {
namespace {

// The operation's name for the log; "onbekend" for one the service does not know.
std::string_view logged_operation_name(std::uint16_t operation_id) {
    // An empty name from the codec marks an id it does not know.
    const std::string_view name = ipp::operation_name(operation_id);
    return name.empty() ? "onbekend" : name;
}

std::string_view problem_code(ipp::IppErrorKind kind) {
    switch (kind) {
        case ipp::IppErrorKind::Startup:
            return "ipp.startup";
        case ipp::IppErrorKind::Request:
            return "ipp.request";
        case ipp::IppErrorKind::Busy:
            return "ipp.busy";
        case ipp::IppErrorKind::Expired:
            return "ipp.job_expired";
        case ipp::IppErrorKind::Refused:
            return "ipp.not_authorized";
        // Spool and any kind not listed above share the failed-spool code.
        case ipp::IppErrorKind::Spool:
        default:
            return "print.failed_spool";
    }
}

// What the user is told of a print of theirs that the service could not take or finish; none
// for the problems that are not one of their prints.
std::optional<std::string> lost_print_text(ipp::IppErrorKind kind, const std::string& message) {
    switch (kind) {
        case ipp::IppErrorKind::Busy:
            return "Drukvink kon een printopdracht niet aannemen: er kwamen te veel "
                   "printopdrachten "
                   "tegelijk binnen. Print het document opnieuw.";
        case ipp::IppErrorKind::Expired:
            return "Een printopdracht is afgebroken: het document kwam niet binnen. Print het "
                   "document opnieuw.";
        case ipp::IppErrorKind::Spool:
            // The service's message comes first, so the reason is what the user reads before the
            // advice.
            return fmt::format("{}. Print het document opnieuw.", message);
        default:
            return std::nullopt;
    }
}

}  // namespace

void mark_printer_ready(Runtime& runtime, std::uint16_t port) {
    logging::log_line(fmt::format("IPP server luistert op poort {} (IPv4 + IPv6)", port));
    runtime.status().change([](ShownState& s) {
        s.listening = true;
        // Reaching the listening state clears any start-up problem reported before it.
        s.service_problem.clear();
    });
}

void report_queue_registration(Runtime& runtime, const Result<registration::QueueKind>& outcome) {
    runtime.status().change([&](ShownState& s) {
        // The status holds either registered with no problem or unregistered with the error text,
        // so a later success clears the problem.
        s.queue_registered = outcome.has_value();
        s.registration_problem =
            outcome ? std::string()
                    : fmt::format("Printer niet geregistreerd: {}", outcome.error());
    });
}

void report_printer_problem(Runtime& runtime, ipp::IppErrorKind kind, const std::string& message) {
    logging::log_line(fmt::format("IPP serverfout: {}", message));
    telemetry::record_event(telemetry::TelemetryEventType::Error, problem_code(kind), message,
                            nlohmann::json::object());
    // Once the service listens, later failures do not change its status; a print of the
    // user's that was lost is told as any failed print is.
    const bool changed = runtime.status().change([&](ShownState& s) {
        if (s.listening) {
            return false;
        }
        s.service_problem = message;
        return true;
    });
    // Unchanged means the service was already listening: a lost print of the user's gets an
    // upload-error dialog, and other kinds go only to the log and telemetry above. Changed means
    // start-up failed, which is always shown.
    if (!changed) {
        if (const auto lost = lost_print_text(kind, message)) {
            show_error_dialog(runtime, fmt::format("{} - Uploadfout", runtime.config().name),
                              *lost);
        }
        return;
    }
    show_error_dialog(runtime, fmt::format("{} - Fout", runtime.config().name),
                      fmt::format("De printserver kon niet starten: {}", message));
}

void RefusedConnectionLog::refused(const std::string& who,
                                   std::chrono::steady_clock::time_point now) {
    std::unique_lock lock(mutex_);
    // Within 10 seconds of the last written line a refusal is only counted. Refusals at 0 s, 4 s
    // and 9 s give one line at 0 s; a refusal at 12 s then logs with "2 eerdere niet gemeld".
    if (last_line_ && now - *last_line_ < kInterval) {
        ++left_out_;
        return;
    }
    const std::size_t left_out = std::exchange(left_out_, 0);
    last_line_ = now;
    // The count and time are updated under the lock, which is released before logging so a slow
    // log write does not block other threads reporting refusals.
    lock.unlock();
    logging::log_line(
        left_out == 0
            ? fmt::format("Verbinding van een ander account geweigerd ({})", who)
            : fmt::format("Verbinding van een ander account geweigerd ({}); {} eerdere niet gemeld",
                          who, left_out));
}

void log_ipp_request(std::uint16_t operation_id, std::size_t body_length) {
    // The id is printed as four hex digits, so operation 2 appears as 0x0002.
    logging::log_line(fmt::format("IPP request ontvangen: op=0x{:04x} ({}) bytes={}", operation_id,
                                  logged_operation_name(operation_id), body_length));
}

}  // namespace drukvink
