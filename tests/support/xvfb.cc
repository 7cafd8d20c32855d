#include "support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

extern char** environ;

namespace drukvink::test_support {

namespace {

// The descriptor on which Xvfb writes its display number once it accepts connections.
constexpr int kDisplayFd = 3;

// Waits for the child to end, up to the deadline; true when it has been reaped.
bool reap_before(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

XvfbServer::~XvfbServer() {
    stop();
}

std::expected<void, std::string> XvfbServer::start(std::chrono::milliseconds timeout) {
    if (pid_ > 0) return {};
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected("pipe failed");

    // The child gets the pipe's write end as descriptor 3 (dup2 clears close-on-exec) and no
    // terminal output: Xvfb's keyboard-map chatter would only clutter the test log.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], kDisplayFd);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv = {"Xvfb",      "-displayfd",  std::to_string(kDisplayFd),
                                     "-nolisten", "tcp",         "-screen",
                                     "0",         "1280x1024x24"};
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (auto& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (rc != 0) {
        ::close(pipe_fds[0]);
        return std::unexpected("Xvfb could not be started (is the xvfb package installed?)");
    }
    pid_ = pid;

    // Xvfb writes the number and a newline when it is ready; the pipe closes if it dies first.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool complete = false;
    while (!complete) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd waiting{.fd = pipe_fds[0], .events = POLLIN};
        const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char buffer[32];
        const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n && !complete; ++i) {
            if (buffer[i] == '\n') {
                complete = true;
            } else {
                number.push_back(buffer[i]);
            }
        }
    }
    ::close(pipe_fds[0]);
    if (!complete || number.empty()) {
        stop();
        return std::unexpected("Xvfb did not report a display number");
    }
    display_name_ = ":" + number;
    return {};
}

void XvfbServer::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!reap_before(pid_, std::chrono::steady_clock::now() + std::chrono::seconds(5))) {
        ::kill(pid_, SIGKILL);
        reap_before(pid_, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    }
    pid_ = -1;
    display_name_.clear();
}

}  // namespace drukvink::test_support
