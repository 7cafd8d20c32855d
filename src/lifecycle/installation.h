#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace drukvink::lifecycle {

// The tool that tells which installed package a file belongs to ("dpkg-query -S FILE").
inline constexpr std::string_view kPackageQueryTool = "dpkg-query";

// Why the program at `executable` is kept up to date by someone else than itself: its
// directory is not writable for this process, or the file belongs to an installed package.
// Nothing when the program may replace itself (the user installed it). `package_query` is the
// package manager's query tool; a system without one has no packages to ask about.
[[nodiscard]] std::optional<std::string> managed_installation(
    const std::filesystem::path& executable, std::string_view package_query = kPackageQueryTool);

// True when a directory holding the executable, or one above it, is a CMake build tree (it has
// a CMakeCache.txt): a program run from where it was built, not installed.
[[nodiscard]] bool in_build_tree(const std::filesystem::path& executable);

}  // namespace drukvink::lifecycle
