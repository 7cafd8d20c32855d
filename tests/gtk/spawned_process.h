#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace drukvink::test_support {

// A child process for desktop tests: started with an environment of its own, optionally with
// pipes to its standard input and from its standard output (standard error stays the test's,
// so its complaints show in the test log). It is ended by its process id when the object goes.
class SpawnedProcess {
public:
    struct Options {
        std::vector<std::string> argv;
        std::vector<std::string> environment;  // "NAME=value" entries, the whole environment
        bool pipe_stdin = false;
        bool pipe_stdout = false;
    };

    SpawnedProcess() = default;
    ~SpawnedProcess();
    SpawnedProcess(const SpawnedProcess&) = delete;
    SpawnedProcess& operator=(const SpawnedProcess&) = delete;

    // Starts the program (looked up on the PATH of the given environment); empty when it
    // started, else why it did not.
    [[nodiscard]] std::string start(Options options);

    // Writes one line (a line feed is added) to its standard input.
    bool write_line(const std::string& line);
    // Closes its standard input.
    void close_stdin();
    // The next line of its standard output, without the line feed; none when the time is up or
    // the output has ended.
    [[nodiscard]] std::optional<std::string> read_line(std::chrono::milliseconds timeout);

    void send_signal(int signal_number) const;
    // Waits for it to end; its wait status, or none when it is still running after the time-out.
    [[nodiscard]] std::optional<int> wait(std::chrono::milliseconds timeout);
    [[nodiscard]] bool running();
    // Ends it (SIGTERM, then SIGKILL when it lingers) and reaps it. Safe to repeat.
    void stop();

    [[nodiscard]] pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    std::string buffered_;
};

// This process's environment with the given entries set ("NAME=value") or removed ("NAME").
[[nodiscard]] std::vector<std::string> environment_with(const std::vector<std::string>& changes);

}  // namespace drukvink::test_support
