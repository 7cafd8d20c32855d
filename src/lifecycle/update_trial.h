#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lifecycle/restart.h"
#include "util/file_io.h"
#include "util/result.h"

namespace drukvink::lifecycle {

// A restart into a new build is watched: a process of the previous build waits for the new one
// to say it came up. A new build that ends first, or says nothing within the limit, is ended
// and the previous build is put back and started with the same arguments, told which version
// failed. Every build must therefore adopt the trial and call came_up() once it runs.

// The first argument of the watching process.
inline constexpr std::string_view kWatchUpdateArgument = "--watch-update";

// How long a new build has to come up.
inline constexpr std::chrono::milliseconds kComeUpLimit = std::chrono::seconds(30);

// An update just put in place, with the build it replaced kept beside it.
struct InstalledUpdate {
    std::string version;
    std::filesystem::path previous;
};

// Starts the watcher from update.previous and replaces this process with the new build at
// launch.executable, as restart_process does. Returns only when the restart could not be made;
// the watcher then stands down and the new build runs from the next start.
[[nodiscard]] Result<void> restart_into_update(const LaunchCommand& launch,
                                               const InstalledUpdate& update,
                                               std::chrono::milliseconds limit = kComeUpLimit);

// The watching process's whole run, for main to call when argv[1] is kWatchUpdateArgument.
// Answers the exit code; when it puts the previous build back it does not return but becomes
// that build.
[[nodiscard]] int watch_update(int argc, const char* const* argv);

// A restart into a new build, as the new build finds it.
class UpdateTrial {
public:
    // Takes the trial out of the environment, so no child sees it. Call first thing in main,
    // before any thread starts.
    [[nodiscard]] static std::optional<UpdateTrial> adopt();

    // This build is up: the watcher stands down and the previous build is removed.
    void came_up();

private:
    explicit UpdateTrial(UniqueFd channel) : channel_(std::move(channel)) {}
    UniqueFd channel_;
};

// The version of an update that did not come up, when this process is the previous build
// started again in its place. Taken out of the environment: call before any thread starts.
[[nodiscard]] std::optional<std::string> take_failed_update();

}  // namespace drukvink::lifecycle
