#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace drukvink::lifecycle {

// Where dpkg keeps the file list of every installed package ("<package>.list").
inline constexpr std::string_view kDpkgInfoDirectory = "/var/lib/dpkg/info";

// Why the program at `executable` is kept up to date by someone else than itself: its
// directory is not writable for this process, or the file belongs to an installed package.
// Nothing when the program may replace itself (the user installed it). `package_database` is
// the directory of dpkg's file lists.
[[nodiscard]] std::optional<std::string> managed_installation(
    const std::filesystem::path& executable,
    const std::filesystem::path& package_database = kDpkgInfoDirectory);

// True when a directory holding the executable, or one above it, is a CMake build tree (it has
// a CMakeCache.txt): a program run from where it was built, not installed.
[[nodiscard]] bool in_build_tree(const std::filesystem::path& executable);

}  // namespace drukvink::lifecycle
