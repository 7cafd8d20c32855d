#include "lifecycle/installation.h"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "util/run_tool.h"

namespace drukvink::lifecycle {
namespace {

// The package that installed the file, if any. dpkg-query answers a line "package: /path" (or
// "package:arch: /path" for a package built for one architecture) per match and fails for a
// file no package has. The argument is a pattern, so only a line naming the file counts.
std::optional<std::string> owning_package(const std::filesystem::path& file,
                                          std::string_view package_query) {
    const auto answer = run_tool(package_query, {"-S", file.string()});
    if (!answer) return std::nullopt;
    const std::string suffix = ": " + file.string();
    for (std::size_t at = 0; at < answer->size();) {
        const auto end = std::min(answer->find('\n', at), answer->size());
        const std::string_view line = std::string_view(*answer).substr(at, end - at);
        if (line.ends_with(suffix)) {
            const auto package = line.substr(0, line.size() - suffix.size());
            return std::string(package.substr(0, package.find(':')));
        }
        at = end + 1;
    }
    return std::nullopt;
}

}  // namespace

std::optional<FixedInstallation> managed_installation(const std::filesystem::path& executable,
                                                      std::string_view package_query) {
    // Asked first: a package's directory is not writable for its users, but the package
    // manager does update it.
    if (auto package = owning_package(executable, package_query)) {
        return FixedInstallation{
            .updater = FixedInstallation::Updater::PackageManager,
            .reason = fmt::format("{} hoort bij pakket {}", executable.string(), *package),
            .package = *package};
    }
    const auto directory = executable.parent_path();
    if (::access(directory.c_str(), W_OK) != 0) {
        return FixedInstallation{
            .updater = FixedInstallation::Updater::Nobody,
            .reason = fmt::format("de map {} is niet schrijfbaar", directory.string())};
    }
    return std::nullopt;
}

std::optional<std::string> configured_package_version(std::string_view package,
                                                      std::string_view package_query) {
    const auto answer =
        run_tool(package_query, {"-W", "-f", "${Status}\\n${Version}", std::string(package)},
                 ChildLocale::C);
    constexpr std::string_view kConfigured = "install ok installed\n";
    if (!answer || !answer->starts_with(kConfigured)) return std::nullopt;
    std::string version = answer->substr(kConfigured.size());
    if (version.empty() || version.find('\n') != std::string::npos) return std::nullopt;
    return version;
}

bool in_build_tree(const std::filesystem::path& executable) {
    std::error_code ec;
    for (auto directory = executable.parent_path(); !directory.empty();
         directory = directory.parent_path()) {
        if (std::filesystem::exists(directory / "CMakeCache.txt", ec)) return true;
        if (directory == directory.root_path()) break;
    }
    return false;
}

}  // namespace drukvink::lifecycle
