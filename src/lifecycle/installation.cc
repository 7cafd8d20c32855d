#include "lifecycle/installation.h"

#include <unistd.h>

#include <fstream>

#include <fmt/format.h>

namespace drukvink::lifecycle {
namespace {

// The package whose file list names the path, if any. dpkg lists every file it installed as
// an absolute path on a line of its own.
std::optional<std::string> owning_package(const std::filesystem::path& file,
                                          const std::filesystem::path& package_database) {
    std::error_code ec;
    std::filesystem::directory_iterator lists(package_database, ec);
    if (ec) return std::nullopt;
    const std::string wanted = file.string();
    for (const auto& entry : lists) {
        if (entry.path().extension() != ".list") continue;
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            if (line == wanted) {
                // "cups-client.list" or, for a package of one architecture, "libfoo:amd64.list".
                const std::string stem = entry.path().stem().string();
                return stem.substr(0, stem.find(':'));
            }
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> managed_installation(const std::filesystem::path& executable,
                                                const std::filesystem::path& package_database) {
    const auto directory = executable.parent_path();
    if (::access(directory.c_str(), W_OK) != 0) {
        return fmt::format("de map {} is niet schrijfbaar", directory.string());
    }
    // Run as root, a package's directory is writable too; its file list still tells.
    if (auto package = owning_package(executable, package_database)) {
        return fmt::format("{} hoort bij pakket {}", executable.string(), *package);
    }
    return std::nullopt;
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
