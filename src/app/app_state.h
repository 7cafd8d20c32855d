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
};

}  // namespace drukvink
