#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace drukvink {

// The virtual printer as the user is shown it.
enum class PrinterStatus : std::uint8_t { Starting = 0, Ready = 1, Error = 2 };

// "starting", "ready" or "error": how the status page names the status.
[[nodiscard]] std::string_view status_key(PrinterStatus status);

// What the whole application shares, behind the application's state lock.
struct AppState {
    std::string message;           // problem text shown as the status detail
    bool update_ready = false;     // a downloaded update waits
    bool visible_mode = false;     // auto-start is off, so the program keeps itself in sight
    bool window_revealed = false;  // the status window was shown once; never reset
    PrinterStatus status = PrinterStatus::Starting;

    // What `status` and `message` follow (see settle_status).
    bool listening = false;            // the IPP service answers
    bool queue_registered = false;     // the print system has our queue
    std::string service_problem;       // why the IPP service could not start
    std::string registration_problem;  // why the queue could not be registered
};

// Sets `status` and `message` from what they follow: ready once the service listens and the
// queue is registered; an error while either has a problem (the service's first); starting
// until then.
void settle_status(AppState& state);

}  // namespace drukvink
