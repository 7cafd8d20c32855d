#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <string>

namespace drukvink::test_support {

// A private X server (Xvfb) for tests that need a display. It picks a free display number
// itself, listens on no TCP port, and is stopped by its process id when the object goes.
class XvfbServer {
public:
    XvfbServer() = default;
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // Starts the server and waits until it accepts connections; the error text says why not.
    [[nodiscard]] std::expected<void, std::string> start(
        std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Stops the server (SIGTERM, then SIGKILL when it lingers) and reaps it. Safe to repeat.
    void stop();

    // The display name for DISPLAY, such as ":3"; empty while the server is not running.
    [[nodiscard]] const std::string& display_name() const { return display_name_; }
    [[nodiscard]] pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::string display_name_;
};

}  // namespace drukvink::test_support
