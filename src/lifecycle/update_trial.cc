#include "lifecycle/update_trial.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <linux/close_range.h>

#include "lifecycle/replace_executable.h"
#include "util/child_process.h"

namespace drukvink::lifecycle {
namespace {

// The new build's end of the channel to the watcher, by descriptor number.
constexpr const char* kChannelVariable = "DRUKVINK_UPDATE_CHANNEL";
// The version that did not come up, for the previous build started again in its place.
constexpr const char* kFailedVariable = "DRUKVINK_UPDATE_FAILED";

// What goes over the channel, one line each.
constexpr std::string_view kWatching = "watching";
constexpr std::string_view kUp = "up";
constexpr std::string_view kStandDown = "stand down";

// How long the restarting program waits for the watcher to say it watches.
constexpr auto kWatcherStartLimit = std::chrono::seconds(5);
// How long an ended new build may take to be gone.
constexpr auto kEndLimit = std::chrono::seconds(5);
constexpr auto kEndPoll = std::chrono::milliseconds(20);

constexpr std::size_t kMaxVersionChars = 64;

// The argument positions of the watching process.
enum WatchArgument : int {
    kChannel = 2,
    kPid,
    kStartTime,
    kLimit,
    kVersion,
    kExecutable,
    kSeparator,
    kFirstLaunchArgument,
};

template <typename Number>
std::optional<Number> number_from(std::string_view text) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

void say(int channel, std::string_view line) {
    const std::string text = fmt::format("{}\n", line);
    (void)::send(channel, text.data(), text.size(), MSG_NOSIGNAL);
}

// The first line the other end says within the deadline; empty when it closed or said nothing.
std::string hear(int channel, std::chrono::steady_clock::time_point deadline) {
    std::string text;
    while (text.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        pollfd ready{.fd = channel, .events = POLLIN, .revents = 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return {};
        char buffer[64];
        const ssize_t got = ::recv(channel, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return {};
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text.substr(0, text.find('\n'));
}

// A process's state letter and start time (in clock ticks after boot), from /proc.
struct ProcessStamp {
    char state = '?';
    std::string start_time;
};

std::optional<ProcessStamp> process_stamp(pid_t pid) {
    const std::string path = fmt::format("/proc/{}/stat", pid);
    auto text = read_file(path, 4096);
    if (!text) return std::nullopt;
    // The command name is in parentheses and may hold spaces; the fields after it do not.
    const auto closing = text->rfind(')');
    if (closing == std::string::npos) return std::nullopt;
    std::vector<std::string_view> fields;
    std::string_view rest = std::string_view(*text).substr(closing + 1);
    while (!rest.empty()) {
        const auto begin = rest.find_first_not_of(' ');
        if (begin == std::string_view::npos) break;
        rest.remove_prefix(begin);
        const auto end = rest.find(' ');
        fields.push_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    // Field 3 is the state and field 22 the start time; the fields here begin at field 3.
    constexpr std::size_t kStartTimeField = 22 - 3;
    if (fields.size() <= kStartTimeField || fields[0].empty()) return std::nullopt;
    return ProcessStamp{.state = fields[0][0], .start_time = std::string(fields[kStartTimeField])};
}

bool still_running(pid_t pid, const std::string& start_time) {
    const auto stamp = process_stamp(pid);
    return stamp && stamp->start_time == start_time && stamp->state != 'Z' && stamp->state != 'X';
}

// Ends the new build if it still runs (the same process: its start time survives the exec that
// made it the new build) and waits until it is gone.
void end_new_build(pid_t pid, const std::string& start_time) {
    if (!still_running(pid, start_time)) return;
    ::kill(pid, SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + kEndLimit;
    while (still_running(pid, start_time) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kEndPoll);
    }
}

// Starts `program` as a grandchild that init adopts, so the process that becomes the new build
// does not keep a child it knows nothing of. `inherited` is the one descriptor above standard
// error it gets.
Result<void> start_detached(const std::filesystem::path& program,
                            const std::vector<std::string>& arguments, int inherited) {
    auto argv = exec_pointers(arguments);
    sigset_t none;
    ::sigemptyset(&none);
    const pid_t child = ::fork();
    if (child < 0) return failure(fmt::format("fork: {}", errno_text(errno)));
    if (child == 0) {
        // Only async-signal-safe calls from here on: other threads may hold locks.
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ::close_range(3, static_cast<unsigned>(inherited) - 1, CLOSE_RANGE_CLOEXEC);
            ::close_range(static_cast<unsigned>(inherited) + 1, ~0U, CLOSE_RANGE_CLOEXEC);
            ::fcntl(inherited, F_SETFD, 0);
            // NOLINTNEXTLINE(concurrency-mt-unsafe): a forked child has one thread
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::_exit(grandchild < 0 ? 1 : 0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return failure(fmt::format("waitpid: {}", errno_text(errno)));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return failure("fork mislukt");
    return {};
}

}  // namespace

Result<void> restart_into_update(const LaunchCommand& launch, const InstalledUpdate& update,
                                 std::chrono::milliseconds limit) {
    const auto start_time = process_stamp(::getpid());
    if (!start_time) return failure("eigen procesgegevens onleesbaar");
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return failure(fmt::format("socketpair: {}", errno_text(errno)));
    }
    UniqueFd watcher_end(ends[0]);
    UniqueFd program_end(ends[1]);

    std::vector<std::string> arguments = {update.previous.string(),
                                          std::string(kWatchUpdateArgument),
                                          std::to_string(watcher_end.get()),
                                          std::to_string(::getpid()),
                                          start_time->start_time,
                                          std::to_string(limit.count()),
                                          update.version,
                                          launch.executable.string(),
                                          "--"};
    arguments.insert(arguments.end(), launch.arguments.begin(), launch.arguments.end());
    if (auto started = start_detached(update.previous, arguments, watcher_end.get()); !started) {
        return failure(fmt::format("de vorige versie kan niet meekijken: {}", started.error()));
    }
    watcher_end.reset();
    // Without a watcher the new build would run unguarded; it then runs from the next start.
    if (hear(program_end.get(), std::chrono::steady_clock::now() + kWatcherStartLimit) !=
        kWatching) {
        return failure("de vorige versie kan niet meekijken: ze meldde zich niet");
    }
    auto restarted = restart_process(
        launch, {.kept_descriptor = program_end.get(),
                 .environment = {fmt::format("{}={}", kChannelVariable, program_end.get())}});
    // Still this build: the watcher must not take it for a new build that hangs.
    say(program_end.get(), kStandDown);
    return restarted;
}

int watch_update(int argc, const char* const* argv) {
    if (argc <= kFirstLaunchArgument || std::string_view(argv[kSeparator]) != "--") {
        (void)std::fputs("drukvink: onvolledige opdracht om een update te bewaken\n", stderr);
        return 2;
    }
    const auto channel_fd = number_from<int>(argv[kChannel]);
    const auto pid = number_from<pid_t>(argv[kPid]);
    const auto limit_ms = number_from<long>(argv[kLimit]);
    if (!channel_fd || !pid || !limit_ms) {
        (void)std::fputs("drukvink: ongeldige opdracht om een update te bewaken\n", stderr);
        return 2;
    }
    const UniqueFd channel(*channel_fd);
    ::fcntl(channel.get(), F_SETFD, FD_CLOEXEC);
    const std::string start_time = argv[kStartTime];
    const std::string version = argv[kVersion];
    const std::filesystem::path executable = argv[kExecutable];
    const auto previous = previous_executable_path(executable);

    say(channel.get(), kWatching);
    const std::string heard = hear(
        channel.get(), std::chrono::steady_clock::now() + std::chrono::milliseconds(*limit_ms));
    if (heard == kStandDown) return 0;
    if (heard == kUp) {
        std::error_code ignored;
        std::filesystem::remove(previous, ignored);
        return 0;
    }

    // The new build ended, or says nothing: the previous one goes back in its place.
    end_new_build(*pid, start_time);
    if (::rename(previous.c_str(), executable.c_str()) != 0) {
        (void)std::fprintf(stderr, "drukvink: vorige versie terugzetten mislukt: %s\n",
                           errno_text(errno).c_str());
        return 1;
    }
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the watcher has one thread
    ::setenv(kFailedVariable, version.c_str(), 1);
    std::vector<std::string> launch_arguments(argv + kFirstLaunchArgument, argv + argc);
    auto launch_argv = exec_pointers(launch_arguments);
    ::execv(executable.c_str(), launch_argv.data());
    (void)std::fprintf(stderr, "drukvink: vorige versie starten mislukt: %s\n",
                       errno_text(errno).c_str());
    return 1;
}

std::optional<UpdateTrial> UpdateTrial::adopt() {
    // NOLINTBEGIN(concurrency-mt-unsafe): called before any thread starts
    const char* value = std::getenv(kChannelVariable);
    if (value == nullptr) return std::nullopt;
    const auto fd = number_from<int>(value);
    ::unsetenv(kChannelVariable);
    // NOLINTEND(concurrency-mt-unsafe)
    struct stat info {};
    // Only the socket the watcher handed on is spoken to, never a descriptor named by chance.
    if (!fd || *fd <= STDERR_FILENO || ::fstat(*fd, &info) != 0 || !S_ISSOCK(info.st_mode)) {
        return std::nullopt;
    }
    ::fcntl(*fd, F_SETFD, FD_CLOEXEC);
    return UpdateTrial(UniqueFd(*fd));
}

void UpdateTrial::came_up() {
    if (!channel_.valid()) return;
    say(channel_.get(), kUp);
    channel_.reset();
}

std::optional<std::string> take_failed_update() {
    // NOLINTBEGIN(concurrency-mt-unsafe): called before any thread starts
    const char* value = std::getenv(kFailedVariable);
    if (value == nullptr) return std::nullopt;
    std::string version(value);
    ::unsetenv(kFailedVariable);
    // NOLINTEND(concurrency-mt-unsafe)
    const bool version_text = std::all_of(version.begin(), version.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '+';
    });
    if (version.empty() || version.size() > kMaxVersionChars || !version_text) {
        return std::nullopt;
    }
    return version;
}

}  // namespace drukvink::lifecycle
