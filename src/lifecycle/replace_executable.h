#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace drukvink::lifecycle {

// What replace_executable runs besides the file operations.
struct ReplaceSteps {
    // Run on the new file once it is written and before it replaces the old one; its failure
    // leaves the old program in place.
    std::function<Result<void>(const std::filesystem::path& new_file)> check;
    // Flushes the directory to disk after the rename, answering 0, or -1 with errno set; fsync
    // when empty. Tests stand in for a disk that fails there.
    std::function<int(int directory)> sync_directory;
    // Keeps the file being replaced as previous_executable_path(target), for putting it back
    // should the new build not come up. A previous build that cannot be kept stops the install.
    bool keep_previous = false;
};

// Where replace_executable keeps the build it replaced: a hidden name beside the target.
[[nodiscard]] std::filesystem::path previous_executable_path(const std::filesystem::path& target);

// Puts `bytes` in place of the executable at `target` in one step: they are written to a new
// file beside it (mode 0755) and flushed to disk, `steps.check` runs on it, the new file is
// renamed over the old one and the directory is flushed. A process running the old file keeps
// running it, and the old file is never written to, so a failure before the rename leaves the
// old program whole; the partly written new file is removed. Once the rename is done the new
// build is in place: a directory that cannot be flushed then is logged, not a failure.
[[nodiscard]] Result<void> replace_executable(const std::filesystem::path& target,
                                              std::string_view bytes,
                                              const ReplaceSteps& steps = {});

// Removes the new files that installs cut off by a kill or a power loss left beside the
// executable (hidden, named after it, up to a whole release in size). Only regular files of
// this account with exactly that form of name go; answers the paths removed.
std::vector<std::filesystem::path> remove_interrupted_updates(
    const std::filesystem::path& executable);

}  // namespace drukvink::lifecycle
