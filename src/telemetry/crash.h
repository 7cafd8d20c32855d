#pragma once

#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace drukvink::telemetry {

// "panicked at {file}:{line}:{column}", then ":\n" and the message when there is one.
[[nodiscard]] std::string crash_text(std::string_view file, unsigned line, unsigned column,
                                     std::optional<std::string_view> message);

// Takes over every unrecoverable error of the process: an uncaught exception (through
// std::terminate), the fatal signals SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT, and fatal().
// Each is logged as "Crash: {}" with its crash text and queued as an "app.panic" event, without
// the queue lock and without waking the delivery worker, before the handler that was in place
// before takes over and the process ends abnormally. Call once, after the telemetry context is
// set; later calls do nothing.
void install_crash_hook();

// Ends the process as an unrecoverable error at the caller's location.
[[noreturn]] void fatal(std::string_view message,
                        std::source_location where = std::source_location::current());

}  // namespace drukvink::telemetry
