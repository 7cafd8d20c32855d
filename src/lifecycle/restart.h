#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "util/result.h"

namespace drukvink::lifecycle {

// How this process was started, saved before anything can replace the executable: once an
// update is renamed over it, /proc/self/exe names the deleted old file.
struct LaunchCommand {
    std::filesystem::path executable;    // absolute, links resolved
    std::vector<std::string> arguments;  // argv as given, argv[0] included
};

// Records the running executable's resolved path and the arguments. Call it first thing in
// main, before the working directory or the executable can change.
[[nodiscard]] Result<LaunchCommand> record_launch(int argc, const char* const* argv);

// What a restart passes on to the new process besides the saved command.
struct RestartHandOver {
    // A descriptor that stays open across the restart; -1 for none.
    int kept_descriptor = -1;
    // "NAME=value" entries added to this process's environment, replacing those of that name.
    std::vector<std::string> environment;
};

// Replaces this process with a fresh start of the saved executable and arguments. Every
// descriptor above standard error but the kept one is closed by the exec and no signal stays
// blocked. Returns only when the exec failed.
[[nodiscard]] Result<void> restart_process(const LaunchCommand& launch,
                                           const RestartHandOver& hand_over = {});

}  // namespace drukvink::lifecycle
