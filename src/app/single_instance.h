#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "util/file_io.h"
#include "util/result.h"

namespace drukvink {

// Keeps the program to one running instance per user: the first holds a lock on a file in a
// private directory and listens on a Unix socket beside it; a later launch finds the lock taken,
// hands its arguments and working directory over the socket, and ends.
class SingleInstance {
public:
    using LaunchHandler =
        std::function<void(std::vector<std::string> arguments, std::filesystem::path working_dir)>;

    // The later launch's arguments reached the running instance.
    struct HandedOver {};
    // Another instance holds the lock but could not be reached; this launch must not run.
    struct Unreachable {
        std::string error;
    };

    // $XDG_RUNTIME_DIR/<bundle id>, or a private directory under /tmp named after the user.
    [[nodiscard]] static std::filesystem::path default_directory();

    // Becomes the one instance, or hands over to the one that runs.
    [[nodiscard]] static Result<
        std::variant<std::unique_ptr<SingleInstance>, HandedOver, Unreachable>>
    acquire(const std::filesystem::path& directory, const std::vector<std::string>& arguments,
            const std::filesystem::path& working_dir);

    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Starts taking later launches; the handler runs on a thread of its own.
    void listen(LaunchHandler handler);

private:
    SingleInstance() = default;
    void serve();

    std::filesystem::path socket_path_;
    UniqueFd lock_;
    UniqueFd listener_;
    UniqueFd stop_read_;
    UniqueFd stop_write_;
    LaunchHandler handler_;
    std::thread thread_;
};

}  // namespace drukvink
