#include "lifecycle/restart.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <fmt/format.h>
#include <linux/close_range.h>

#include "util/child_process.h"
#include "util/file_io.h"

namespace drukvink::lifecycle {
namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

// The kernel's own record of the running file, exact however the program was found.
Result<std::filesystem::path> running_executable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return failure(error.message());
    if (path.native().ends_with(kDeletedSuffix)) {
        return failure("het uitvoerbare bestand is al vervangen");
    }
    return path;
}

// A path the user gave in argv[0], resolved against the working directory and links.
Result<std::filesystem::path> resolve_argv0(const char* argv0) {
    if (argv0 == nullptr || std::string_view(argv0).find('/') == std::string_view::npos) {
        return failure("het pad van het programma is onbekend");
    }
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(argv0, nullptr),
                                                               &std::free);
    if (!resolved) return failure(fmt::format("{}: {}", argv0, errno_text(errno)));
    return std::filesystem::path(resolved.get());
}

// Marks every descriptor above standard error close-on-exec, including ones opened by
// libraries without the flag.
void mark_descriptors_close_on_exec() {
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    // Kernels before 5.11 lack the flag; walk the open descriptors instead.
    DIR* directory = ::opendir("/proc/self/fd");
    if (directory == nullptr) return;
    const int own = ::dirfd(directory);
    // NOLINTNEXTLINE(concurrency-mt-unsafe): this stream is used by this thread alone
    while (const dirent* entry = ::readdir(directory)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || end == entry->d_name || fd <= STDERR_FILENO || fd == own) continue;
        const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(directory);
}

// This process's environment with the added entries in place of any of the same name.
std::vector<std::string> environment_with(const std::vector<std::string>& added) {
    std::vector<std::string> entries;
    const auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view existing(*entry);
        const bool replaced = std::any_of(added.begin(), added.end(), [&](const auto& entry) {
            return name_of(entry) == name_of(existing);
        });
        if (!replaced) entries.emplace_back(existing);
    }
    entries.insert(entries.end(), added.begin(), added.end());
    return entries;
}

}  // namespace

Result<LaunchCommand> record_launch(int argc, const char* const* argv) {
    LaunchCommand launch;
    for (int i = 0; i < argc; ++i)
        launch.arguments.emplace_back(argv[i]);
    auto executable = running_executable();
    if (!executable) executable = resolve_argv0(argc > 0 ? argv[0] : nullptr);
    if (!executable) return failure(std::move(executable.error()));
    launch.executable = std::move(*executable);
    if (launch.arguments.empty()) launch.arguments.push_back(launch.executable.string());
    return launch;
}

Result<void> restart_process(const LaunchCommand& launch, const RestartHandOver& hand_over) {
    auto argv = exec_pointers(launch.arguments);
    const auto environment = environment_with(hand_over.environment);
    auto envp = exec_pointers(environment);

    mark_descriptors_close_on_exec();
    if (hand_over.kept_descriptor >= 0) {
        const int flags = ::fcntl(hand_over.kept_descriptor, F_GETFD);
        if (flags >= 0) ::fcntl(hand_over.kept_descriptor, F_SETFD, flags & ~FD_CLOEXEC);
    }
    // The signal mask survives exec; a thread that blocked signals must not pass that on.
    sigset_t none;
    sigset_t previous;
    ::sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, &previous);
    ::execve(launch.executable.c_str(), argv.data(), envp.data());
    const int error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (hand_over.kept_descriptor >= 0) ::fcntl(hand_over.kept_descriptor, F_SETFD, FD_CLOEXEC);
    return failure(
        fmt::format("kan {} niet starten: {}", launch.executable.string(), errno_text(error)));
}

}  // namespace drukvink::lifecycle
