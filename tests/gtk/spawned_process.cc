/*
 * Starts a child with posix_spawn and a caller-given environment, optionally wiring pipes to its
 * standard input and output, and lets the test talk to it one line at a time. start resolves the
 * program on the child's PATH, spawns it with an empty signal mask, closes the child's pipe ends
 * in the parent and keeps the other ends and the pid. write_line and read_line use those
 * descriptors, and buffered_ holds output read past the last returned line feed. wait caches the
 * reaped status in status_, which running and stop check, so the child is reaped only once.
 */
#include "gtk/spawned_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>
#include <thread>

extern char** environ;

namespace drukvink::test_support {

namespace {

// The pointers point into the given strings and are followed by a null, as argv and envp need;
// they stay valid only while those strings are neither changed nor destroyed.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (auto& text : strings)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// The first PATH= entry wins; without one, "/usr/bin:/bin" is searched.
std::string path_of(const std::vector<std::string>& environment) {
    for (const auto& entry : environment) {
        if (entry.starts_with("PATH=")) return entry.substr(5);
    }
    return "/usr/bin:/bin";
}

// posix_spawnp looks the program up on this process's PATH; the child's own PATH is meant.
std::string resolve(const std::string& program, const std::vector<std::string>& environment) {
    // A name containing a slash is already a path and is used as given.
    if (program.find('/') != std::string::npos) return program;
    const std::string path = path_of(environment);
    std::size_t start = 0;
    // The `<=` makes the text after the last colon a candidate too: for "/a:/b" (size 5) the first
    // pass tries "/a" and sets start to 3; the second finds no colon, so end is 5 and it tries
    // "/b"; start becomes 6 and the loop stops.
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find(':', start), path.size());
        std::string candidate = path.substr(start, end - start) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    // posix_spawn treats a bare name found nowhere on PATH as a path relative to the current
    // directory.
    return program;
}

}  // namespace

// The map is keyed by name, so each variable appears once and the result is sorted by name. For
// example, changes {"HOME=/tmp", "DISPLAY"} replace HOME and drop DISPLAY.
std::vector<std::string> environment_with(const std::vector<std::string>& changes) {
    std::map<std::string, std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        entries[text.substr(0, text.find('='))] = text;
    }
    for (const auto& change : changes) {
        const std::size_t equals = change.find('=');
        if (equals == std::string::npos) {
            entries.erase(change);
        } else {
            entries[change.substr(0, equals)] = change;
        }
    }
    std::vector<std::string> environment;
    environment.reserve(entries.size());
    for (auto& [name, entry] : entries)
        environment.push_back(std::move(entry));
    return environment;
}

SpawnedProcess::~SpawnedProcess() {
    stop();
}

std::string SpawnedProcess::start(Options options) {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    // The pipes are close-on-exec, so only the dup2 copies made below survive into the child.
    if (options.pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) return "pipe failed";
    if (options.pipe_stdout && ::pipe2(out, O_CLOEXEC) != 0) return "pipe failed";

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.pipe_stdin) {
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    } else {
        // Without a pipe, the child reads /dev/null and sees end of input at once instead of
        // sharing the test's standard input.
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (options.pipe_stdout) posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // GLib's test harness and the shell under test both catch signals; the child starts clean.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    // With no blocked signals inherited, the SIGTERM sent by stop reaches the child.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

    const std::string program = resolve(options.argv.at(0), options.environment);
    auto argv = c_strings(options.argv);
    auto envp = c_strings(options.environment);
    pid_t pid = -1;
    const int rc =
        ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent drops the child's ends. While out[1] stays open in the parent, read_line would
    // never see end of output.
    if (in[0] >= 0) ::close(in[0]);
    if (out[1] >= 0) ::close(out[1]);
    // On failure, both parent ends are closed and the object keeps its earlier state. posix_spawn
    // returns an errno value, which becomes text such as "prog: No such file or directory".
    if (rc != 0) {
        if (in[1] >= 0) ::close(in[1]);
        if (out[0] >= 0) ::close(out[0]);
        return options.argv.at(0) + ": " + std::generic_category().message(rc);
    }
    pid_ = pid;
    // Clears the previous child's cached status and leftover output so that a later start on the
    // same object begins fresh.
    status_.reset();
    buffered_.clear();
    stdin_fd_ = in[1];
    stdout_fd_ = out[0];
    return {};
}

// write may take only part of the data, so the loop continues until every byte is written. EINTR
// is retried, and any other failure or a zero-byte write returns false.
bool SpawnedProcess::write_line(const std::string& line) {
    if (stdin_fd_ < 0) return false;
    const std::string data = line + "\n";
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(stdin_fd_, data.data() + written, data.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

// Closing gives the child end of input; the shell driver treats that as a request to exit with
// code 0.
void SpawnedProcess::close_stdin() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
}

// Complete lines already in buffered_ are returned first. Otherwise it polls with the time left
// until the deadline and appends what it reads, so a partial line waits for its line feed.
std::optional<std::string> SpawnedProcess::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (const std::size_t end = buffered_.find('\n'); end != std::string::npos) {
            std::string line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return line;
        }
        if (stdout_fd_ < 0) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A time-out of zero still takes what is already there.
        pollfd waiting{.fd = stdout_fd_, .events = POLLIN};
        // A negative remainder is clamped to 0 because poll treats a negative time-out as waiting
        // forever.
        const int ready = ::poll(&waiting, 1, static_cast<int>(std::max<long>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char buffer[4096];
        const ssize_t n = ::read(stdout_fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes means the child closed its output; the descriptor is closed so later calls
        // return none at once.
        if (n <= 0) {
            ::close(stdout_fd_);
            stdout_fd_ = -1;
            return std::nullopt;
        }
        buffered_.append(buffer, static_cast<std::size_t>(n));
    }
}

void SpawnedProcess::send_signal(int signal_number) const {
    if (pid_ > 0) ::kill(pid_, signal_number);
}

// Polls with WNOHANG every 10 ms until the deadline; a zero time-out checks once.
std::optional<int> SpawnedProcess::wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = status;
            return status_;
        }
        // Other errors, such as ECHILD, give none; EINTR is retried.
        if (done < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool SpawnedProcess::running() {
    return pid_ > 0 && !wait(std::chrono::milliseconds(0));
}

// A second call does nothing more, because status_ is cached after reaping and both descriptors
// are set to -1. A child that ignores SIGTERM gets SIGKILL after 5 seconds.
void SpawnedProcess::stop() {
    close_stdin();
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGTERM);
        if (!wait(std::chrono::seconds(5))) {
            ::kill(pid_, SIGKILL);
            (void)wait(std::chrono::seconds(5));
        }
    }
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
    stdout_fd_ = -1;
}

}  // namespace drukvink::test_support
