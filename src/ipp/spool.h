#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "util/file_io.h"
#include "util/result.h"

namespace drukvink::ipp {

// The per-run directory that holds a job's document while it is handed off. It is private to
// the user (0700), created on first use under an unguessable name in the user's private runtime
// directory (in memory on systemd desktops) or, without one, in the temporary directory, and
// removed with everything in it when the service goes. While the service lives it holds a lock on
// the directory, so a later run can tell a directory whose owner was killed from one in use.
class SpoolDirectory {
public:
    // The spool lock: one job is spooled and handed off at a time.
    [[nodiscard]] std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }

    // The directory, created now if it does not exist yet. Expects the spool lock held.
    [[nodiscard]] Result<std::filesystem::path> directory_locked();

    ~SpoolDirectory();

private:
    std::mutex mutex_;
    std::optional<std::filesystem::path> directory_;
    UniqueFd lock_;
};

// Removes the spool directories that runs killed before they could clean up left behind, in the
// spool's parent directory and in the temporary directory, documents and all: those of this user
// that no running service holds. Answers how many went.
std::size_t remove_stale_spool_directories();

// "job-<id>.pdf" in the directory, created exclusively (never following a link) with the
// document as its content.
[[nodiscard]] Result<std::filesystem::path> write_spool_file(const std::filesystem::path& directory,
                                                             std::uint32_t job_id,
                                                             std::string_view document);

}  // namespace drukvink::ipp
