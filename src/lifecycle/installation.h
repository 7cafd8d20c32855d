#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace drukvink::lifecycle {

// The tool that tells which installed package a file belongs to ("dpkg-query -S FILE").
inline constexpr std::string_view kPackageQueryTool = "dpkg-query";

// Why a program does not replace itself with a newer release.
struct FixedInstallation {
    enum class Updater : std::uint8_t {
        PackageManager,  // an installed package: the package manager brings new versions
        Nobody,          // a directory this process cannot write that no package owns
    };
    Updater updater;
    std::string reason;   // "… hoort bij pakket drukvink", "de map … is niet schrijfbaar"
    std::string package;  // the installed package, for PackageManager

    bool operator==(const FixedInstallation&) const = default;
};

// Why the program at `executable` may not update itself: the file belongs to an installed
// package, or its directory is not writable for this process. Nothing when the program may
// replace itself (the user installed it). `package_query` is the package manager's query tool;
// a system without one has no packages to ask about.
[[nodiscard]] std::optional<FixedInstallation> managed_installation(
    const std::filesystem::path& executable, std::string_view package_query = kPackageQueryTool);

// The version of the installed package once the package manager is done with it; none while
// it is still at work (unpacked, half-configured), or when the package is not installed.
[[nodiscard]] std::optional<std::string> configured_package_version(
    std::string_view package, std::string_view package_query = kPackageQueryTool);

// True when a directory holding the executable, or one above it, is a CMake build tree (it has
// a CMakeCache.txt): a program run from where it was built, not installed.
[[nodiscard]] bool in_build_tree(const std::filesystem::path& executable);

}  // namespace drukvink::lifecycle
