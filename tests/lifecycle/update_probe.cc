// A small program that updates itself the way Drukvink does: it records how it was started,
// asks a manifest for a newer build of itself, installs it over its own file and restarts into
// it, watched by the build it replaced. It reports each step on standard output for the restart
// test to read.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "lifecycle/release_updater.h"
#include "lifecycle/restart.h"
#include "lifecycle/update_trial.h"

namespace {

// Descriptors above standard error, apart from the one that lists them.
std::string open_descriptors() {
    std::string list;
    DIR* directory = ::opendir("/proc/self/fd");
    if (directory == nullptr) return "?";
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the probe has one thread
    while (const dirent* entry = ::readdir(directory)) {
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] == '.' || fd <= 2 || fd == ::dirfd(directory)) continue;
        list += " " + std::to_string(fd);
    }
    ::closedir(directory);
    return list;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace drukvink::lifecycle;
    if (argc == 2 && std::string(argv[1]) == kSelfCheckArgument) {
        std::puts(self_check_answer(DRUKVINK_PROBE_VERSION).c_str());
        return 0;
    }
    if (argc >= 2 && std::string(argv[1]) == kWatchUpdateArgument) {
        return watch_update(argc, argv);
    }
    auto trial = UpdateTrial::adopt();
    const auto failed_update = take_failed_update();
    if (std::setvbuf(stdout, nullptr, _IOLBF, 0) != 0) return 12;
    const auto launch = record_launch(argc, argv);
    if (!launch) {
        std::printf("launch unknown: %s\n", launch.error().c_str());
        return 10;
    }
    std::printf("version %s pid %d exe %s args", DRUKVINK_PROBE_VERSION,
                static_cast<int>(::getpid()), launch->executable.c_str());
    for (const auto& argument : launch->arguments)
        std::printf(" %s", argument.c_str());
    std::printf("\n");
    if (trial) trial->came_up();
    std::printf("fds:%s\n", open_descriptors().c_str());
    if (failed_update) std::printf("put back after %s did not come up\n", failed_update->c_str());
    if (argc < 3) return 11;

    // Left open without close-on-exec on purpose: the restart must not hand it on.
    [[maybe_unused]] const int stray = ::open("/dev/null", O_RDONLY);

    ReleaseUpdater updater({
        .endpoint = argv[1],
        .public_key = argv[2],
        .current_version = DRUKVINK_PROBE_VERSION,
        .executable = launch->executable,
        .allow_loopback_http = true,
    });
    const auto checked = updater.check();
    if (!checked) {
        std::printf("check failed: %s\n", checked.error().c_str());
        return 2;
    }
    const std::optional<Release>& release = *checked;
    if (!release) {
        std::printf("no update\n");
        return 0;
    }
    if (release->version == failed_update) {
        std::printf("refused %s\n", release->version.c_str());
        return 0;
    }
    const auto bytes = updater.download(*release);
    if (!bytes) {
        std::printf("download failed: %s\n", bytes.error().c_str());
        return 3;
    }
    if (const auto installed = updater.install(*bytes); !installed) {
        std::printf("install failed: %s\n", installed.error().c_str());
        return 4;
    }
    std::printf("installed %s\n", release->version.c_str());
    if (std::fflush(stdout) != 0) return 6;
    // The test shortens how long a new build has to come up.
    const char* limit = std::getenv("PROBE_COME_UP_LIMIT_MS");
    const auto restarted = restart_into_update(
        *launch, *updater.installed(),
        limit != nullptr ? std::chrono::milliseconds(std::atol(limit)) : kComeUpLimit);
    std::printf("restart failed: %s\n", restarted.error().c_str());
    return 5;
}
