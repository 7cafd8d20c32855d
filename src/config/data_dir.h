#pragma once

#include <filesystem>
#include <optional>

namespace drukvink::config {

// The system's temporary directory: $TMPDIR when set and not empty, else "/tmp".
[[nodiscard]] std::filesystem::path system_temp_dir();

// Whether the path is a directory itself (not a link) of this user's that no one else may
// enter, and that this process can write.
[[nodiscard]] bool is_private_directory(const std::filesystem::path& path);

// The user's private runtime directory, $XDG_RUNTIME_DIR, when it is usable: an absolute path
// to a directory of this user's that only this user may enter and that this process can write
// (on systemd desktops it is in memory). None otherwise.
[[nodiscard]] std::optional<std::filesystem::path> private_runtime_dir();

// Where print documents wait while they are handed off: the private runtime directory when
// there is one, else the system's temporary directory.
[[nodiscard]] std::filesystem::path spool_parent_dir();

// The user's application-data directory: $XDG_DATA_HOME when it is an absolute path, else
// "~/.local/share" under the home directory. None when no home directory can be named.
[[nodiscard]] std::optional<std::filesystem::path> user_data_home();

// Where this program keeps its files: the application-data directory joined with the bundle
// identifier, or "tronkveld-drukvink" in the temporary directory when there is none.
[[nodiscard]] std::filesystem::path resolve_data_dir();

// Resolves and creates the data directory and records it for the rest of the process. Only the
// first call records; creation errors are ignored (later file operations report their own).
// Without a home, the directory in the temporary directory is made this user's alone (0700),
// and one of another account's, or a link, is never used.
void init_data_dir();

// A directory in a shared place (the temporary directory) that is this user's alone: `wanted`
// when it can be made so (created 0700, or already this user's and narrowed to 0700), else a
// new one named after it with a suffix of its own. A directory of another account's, or a
// link, made there first is never used. When neither can be had, a path under a file stands
// in, where every file operation fails rather than write through someone else's links.
[[nodiscard]] std::filesystem::path claim_private_directory(const std::filesystem::path& wanted);

// Whether init_data_dir has recorded the directory.
[[nodiscard]] bool data_dir_recorded();

// The recorded data directory, or the temporary directory while none is recorded.
[[nodiscard]] std::filesystem::path data_dir();

}  // namespace drukvink::config
