#include "lifecycle/replace_executable.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "logging/log.h"
#include "util/file_io.h"

namespace drukvink::lifecycle {
namespace {

constexpr mode_t kExecutableMode = 0755;

Result<void> os_failure(std::string_view what, const std::filesystem::path& path, int error) {
    return failure(fmt::format("kan {} niet {}: {}", path.string(), what, errno_text(error)));
}

constexpr std::size_t kRandomBytes = 8;

std::string temporary_prefix(const std::string& target_name) {
    return fmt::format(".{}.update-", target_name);
}

// A hidden name beside the target that no one else picks: its name plus random hex.
std::string temporary_name(const std::string& target_name) {
    std::array<unsigned char, kRandomBytes> random{};
    ::randombytes_buf(random.data(), random.size());
    std::string suffix;
    for (const auto byte : random)
        suffix += fmt::format("{:02x}", byte);
    return temporary_prefix(target_name) + suffix;
}

bool is_temporary_name(std::string_view name, const std::string& target_name) {
    const std::string prefix = temporary_prefix(target_name);
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 2 * kRandomBytes) {
        return false;
    }
    return name.substr(prefix.size()).find_first_not_of("0123456789abcdef") ==
           std::string_view::npos;
}

// Writes the new file completely and durably; on failure it is removed again.
Result<void> write_new_file(int directory, const std::filesystem::path& path,
                            const std::string& name, std::string_view bytes) {
    UniqueFd file(::openat(directory, name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kExecutableMode));
    if (!file.valid()) return os_failure("aanmaken", path, errno);
    // The umask may have taken bits away; the program must be executable for everyone it was.
    if (::fchmod(file.get(), kExecutableMode) != 0 || !write_all(file.get(), bytes) ||
        ::fsync(file.get()) != 0 || ::close(file.release()) != 0) {
        const int error = errno;
        ::unlinkat(directory, name.c_str(), 0);
        return os_failure("schrijven", path, error);
    }
    return {};
}

// Links the current target to the previous-build name: first under a fresh temporary name
// (which start-up clears away should we be cut off here), then renamed over an older one.
Result<void> keep_previous_build(int directory, const std::filesystem::path& target,
                                 const std::string& target_name) {
    const auto link_name = temporary_name(target_name);
    const auto previous = previous_executable_path(target);
    if (::linkat(directory, target_name.c_str(), directory, link_name.c_str(), 0) != 0) {
        return os_failure("bewaren als vorige versie", target, errno);
    }
    if (::renameat(directory, link_name.c_str(), directory, previous.filename().c_str()) != 0) {
        const int error = errno;
        ::unlinkat(directory, link_name.c_str(), 0);
        return os_failure("bewaren als vorige versie", target, error);
    }
    return {};
}

}  // namespace

std::filesystem::path previous_executable_path(const std::filesystem::path& target) {
    return target.parent_path() / fmt::format(".{}.previous", target.filename().string());
}

Result<void> replace_executable(const std::filesystem::path& target, std::string_view bytes,
                                const ReplaceSteps& steps) {
    if (::sodium_init() < 0) return failure("libsodium kon niet starten");
    const auto directory_path = target.parent_path();
    const auto target_name = target.filename().string();
    if (target_name.empty() || directory_path.empty()) {
        return failure(fmt::format("kan {} niet vervangen: geen bestandspad", target.string()));
    }
    UniqueFd directory(::open(directory_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid()) return os_failure("openen", directory_path, errno);

    // Only a regular file is replaced, never a link or a device that happens to sit there.
    struct stat current {};
    if (::fstatat(directory.get(), target_name.c_str(), &current, AT_SYMLINK_NOFOLLOW) != 0) {
        return os_failure("lezen", target, errno);
    }
    if (!S_ISREG(current.st_mode)) {
        return failure(fmt::format("kan {} niet vervangen: geen gewoon bestand", target.string()));
    }

    const auto name = temporary_name(target_name);
    const auto new_path = directory_path / name;
    if (auto written = write_new_file(directory.get(), new_path, name, bytes); !written) {
        return written;
    }
    if (steps.check) {
        if (auto checked = steps.check(new_path); !checked) {
            ::unlinkat(directory.get(), name.c_str(), 0);
            return checked;
        }
    }
    if (steps.keep_previous) {
        if (auto kept = keep_previous_build(directory.get(), target, target_name); !kept) {
            ::unlinkat(directory.get(), name.c_str(), 0);
            return kept;
        }
    }
    if (::renameat(directory.get(), name.c_str(), directory.get(), target_name.c_str()) != 0) {
        const int error = errno;
        ::unlinkat(directory.get(), name.c_str(), 0);
        return os_failure("vervangen", target, error);
    }
    // The rename is only durable once the directory itself reaches the disk. The new build is
    // in place either way, and runs from the next start: a failure here is said, not reported
    // as a failed install.
    const int synced =
        steps.sync_directory ? steps.sync_directory(directory.get()) : ::fsync(directory.get());
    if (synced != 0) {
        logging::log_line(
            fmt::format("Nieuwe versie geplaatst, maar {} vastleggen op schijf mislukt: {}",
                        directory_path.string(), errno_text(errno)));
    }
    return {};
}

std::vector<std::filesystem::path> remove_interrupted_updates(
    const std::filesystem::path& executable) {
    std::vector<std::filesystem::path> removed;
    const auto directory_path = executable.parent_path();
    const auto target_name = executable.filename().string();
    UniqueFd directory(::open(directory_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (target_name.empty() || !directory.valid()) {
        return removed;
    }
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(directory_path, ec)) {
        const std::string name = entry.path().filename().string();
        struct stat info {};
        if (!is_temporary_name(name, target_name) ||
            ::fstatat(directory.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
            continue;
        }
        if (::unlinkat(directory.get(), name.c_str(), 0) == 0) {
            removed.push_back(entry.path());
        }
    }
    return removed;
}

}  // namespace drukvink::lifecycle
