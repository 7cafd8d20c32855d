/*
 * Keeps one running instance per user with an flock on a file and a Unix socket in a private
 * directory. acquire either takes the lock and opens the listening socket and a stop pipe, or
 * finds the lock held and hands over. Handing over sends this launch's arguments and working
 * directory as one JSON object and returns HandedOver or Unreachable. After listen, a thread polls
 * the socket and the pipe. The destructor writes to the pipe to end that thread, joins it and
 * removes the socket file.
 */
#include "app/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/process_config.h"
#include "util/thread_start.h"

namespace drukvink {
namespace {

// Caps what is read per connection; reading stops after the first chunk that passes it.
constexpr std::size_t kMaxMessageBytes = 64 * 1024;
// Twenty tries 100 ms apart give the running instance about two seconds to start listening.
constexpr int kConnectAttempts = 20;
constexpr auto kConnectPause = std::chrono::milliseconds(100);
constexpr int kReadTimeoutMs = 2000;

// The directory must be ours and closed to everyone else, or the lock and socket in it could be
// someone else's.
Result<void> ensure_private_directory(const std::filesystem::path& dir) {
    // EEXIST is accepted so an existing directory goes on to the ownership and mode checks below.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return failure(fmt::format("{}: {}", dir.string(), errno_text(errno)));
    }
    struct stat info {};
    // lstat rather than stat, so a symbolic link in the directory's place fails the S_ISDIR check
    // instead of being followed.
    if (::lstat(dir.c_str(), &info) != 0) {
        return failure(fmt::format("{}: {}", dir.string(), errno_text(errno)));
    }
    // Mode 0700 passes and 0750 fails: any group or other bit makes the AND with 0077 non-zero.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 0077) != 0) {
        return failure(fmt::format("{}: not a private directory of this user", dir.string()));
    }
    return {};
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating zero, hence >=; the memcpy below copies the path
    // together with that zero.
    if (path.string().size() >= sizeof address.sun_path) {
        return failure(fmt::format("{}: path too long for a socket", path.string()));
    }
    std::memcpy(address.sun_path, path.c_str(), path.string().size() + 1);
    return address;
}

Result<void> hand_over(const std::filesystem::path& socket_path,
                       const std::vector<std::string>& arguments,
                       const std::filesystem::path& working_dir) {
    auto address = socket_address(socket_path);
    if (!address) return failure(address.error());
    // The replace handler lets arguments with invalid UTF-8 still be sent, with replacement
    // characters instead of an exception.
    const std::string message =
        nlohmann::json{{"arguments", arguments}, {"workingDir", working_dir.string()}}.dump(
            -1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string last_error;
    // The running instance may still be between taking the lock and listening.
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        // Each attempt opens a new socket; the UniqueFd closes the previous one at the end of its
        // iteration.
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd.valid()) return failure(errno_text(errno));
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) ==
            0) {
            // No length is sent: the reader collects until end of file, so closing the connection
            // ends the message.
            if (!write_all(fd.get(), message)) return failure(errno_text(errno));
            return {};
        }
        last_error = errno_text(errno);
        std::this_thread::sleep_for(kConnectPause);
    }
    return failure(fmt::format("running instance does not answer: {}", last_error));
}

}  // namespace

std::filesystem::path SingleInstance::default_directory() {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in the program sets the environment
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
        return std::filesystem::path(runtime) / kBundleId;
    }
    return fmt::format("/tmp/{}-{}", kBundleId, ::geteuid());
}

Result<std::variant<std::unique_ptr<SingleInstance>, SingleInstance::HandedOver,
                    SingleInstance::Unreachable>>
SingleInstance::acquire(const std::filesystem::path& directory,
                        const std::vector<std::string>& arguments,
                        const std::filesystem::path& working_dir) {
    if (auto made = ensure_private_directory(directory); !made) {
        return failure(made.error());
    }
    std::unique_ptr<SingleInstance> instance(new SingleInstance());
    instance->socket_path_ = directory / "instance.sock";
    const auto lock_path = directory / "instance.lock";
    instance->lock_.reset(
        ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!instance->lock_.valid()) {
        return failure(fmt::format("{}: {}", lock_path.string(), errno_text(errno)));
    }
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK; any other errno is a failure of
    // this launch.
    if (::flock(instance->lock_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            return failure(fmt::format("{}: {}", lock_path.string(), errno_text(errno)));
        }
        if (auto sent = hand_over(instance->socket_path_, arguments, working_dir); !sent) {
            // Unreachable is a success value of the Result, kept apart from failures in setting up
            // this process.
            return Unreachable{std::move(sent.error())};
        }
        return HandedOver{};
    }

    // Holding the lock, any socket file left is a crashed instance's.
    ::unlink(instance->socket_path_.c_str());
    auto address = socket_address(instance->socket_path_);
    if (!address) return failure(address.error());
    instance->listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // errno comes from whichever of socket, bind or listen failed; the backlog of 8 bounds
    // connections waiting from simultaneous launches.
    if (!instance->listener_.valid() ||
        ::bind(instance->listener_.get(), reinterpret_cast<const sockaddr*>(&*address),
               sizeof *address) != 0 ||
        ::listen(instance->listener_.get(), 8) != 0) {
        return failure(fmt::format("{}: {}", instance->socket_path_.string(), errno_text(errno)));
    }
    // The pipe's read end is polled beside the listener, so the destructor can wake serve()
    // without closing the listener under it.
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return failure(errno_text(errno));
    }
    instance->stop_read_.reset(pipe_fds[0]);
    instance->stop_write_.reset(pipe_fds[1]);
    return instance;
}

SingleInstance::~SingleInstance() {
    // A thread exists only after listen(); without one there is nothing to stop, and the
    // descriptors close through their UniqueFd members.
    if (thread_.joinable()) {
        (void)write_all(stop_write_.get(), "x");
        thread_.join();
    }
    // Only the instance that bound the socket removes its file; a launch that handed over has an
    // invalid listener_ and leaves it alone.
    if (listener_.valid()) {
        ::unlink(socket_path_.c_str());
    }
}

void SingleInstance::listen(LaunchHandler handler) {
    handler_ = std::move(handler);
    thread_ = std::thread([this] {
        start_thread_as("instance");
        serve();
    });
}

void SingleInstance::serve() {
    for (;;) {
        // poll waits without a timeout on both; a byte on the stop pipe ends the loop before any
        // further accept.
        pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) {
            return;
        }
        UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        // A failed accept is skipped rather than ending the loop.
        if (!client.valid()) continue;
        // Only this user's own launches are listened to.
        ucred peer{};
        socklen_t length = sizeof peer;
        // SO_PEERCRED gives the connecting process's credentials; connections from another uid are
        // closed unread.
        if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
            peer.uid != ::geteuid()) {
            continue;
        }
        std::string message;
        char buffer[4096];
        for (;;) {
            pollfd in{client.get(), POLLIN, 0};
            // Each wait is at most 2 s, so a client that connects and sends nothing holds the
            // thread for 2 s rather than indefinitely; end of file, an error or a timeout ends the
            // message.
            if (::poll(&in, 1, kReadTimeoutMs) <= 0) break;
            const ssize_t n = ::read(client.get(), buffer, sizeof buffer);
            if (n <= 0) break;
            message.append(buffer, static_cast<std::size_t>(n));
            if (message.size() > kMaxMessageBytes) break;
        }
        // Parsing without exceptions gives a discarded value for bad JSON, which is_object
        // rejects, leaving both fields empty.
        const auto parsed = nlohmann::json::parse(message, nullptr, false);
        std::vector<std::string> arguments;
        std::filesystem::path working_dir;
        if (parsed.is_object()) {
            // Non-string elements are dropped and the strings keep their order.
            if (const auto it = parsed.find("arguments"); it != parsed.end() && it->is_array()) {
                for (const auto& argument : *it) {
                    if (argument.is_string()) arguments.push_back(argument.get<std::string>());
                }
            }
            if (const auto it = parsed.find("workingDir"); it != parsed.end() && it->is_string()) {
                working_dir = it->get<std::string>();
            }
        }
        // Whatever arrived, someone started the program again.
        if (handler_) handler_(std::move(arguments), std::move(working_dir));
    }
}

}  // namespace drukvink
