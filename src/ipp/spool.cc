#include "ipp/spool.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "config/data_dir.h"
#include "util/file_io.h"

namespace drukvink::ipp {

namespace {

constexpr std::string_view kDirectoryPrefix = "tronkveld-print-";
constexpr std::size_t kRandomLength = 6;
constexpr int kNameAttempts = 16;

std::string directory_failure(int error) {
    return fmt::format("kan tijdelijke map niet aanmaken: {}", errno_text(error));
}

// Moves the staging directory to its final name unless that name is taken. File systems
// without the no-replace flag get a plain rename, which still refuses a directory that is in use.
int rename_no_replace(const std::string& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL) {
        return errno;
    }
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Removes the stale spool directories (see remove_stale_spool_directories) in one directory.
std::size_t remove_stale_spool_directories_in(const std::filesystem::path& parent) {
    std::size_t removed = 0;
    std::error_code ec;
    std::filesystem::directory_iterator entry(parent, ec);
    for (; !ec && entry != std::filesystem::directory_iterator(); entry.increment(ec)) {
        const std::string name = entry->path().filename().string();
        if (!name.starts_with(kDirectoryPrefix) ||
            name.size() != kDirectoryPrefix.size() + kRandomLength) {
            continue;
        }
        // Never through a link, never another user's, never one whose service holds it.
        UniqueFd directory(
            ::open(entry->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat info {};
        if (!directory.valid() || ::fstat(directory.get(), &info) != 0 ||
            info.st_uid != ::geteuid() || ::flock(directory.get(), LOCK_EX | LOCK_NB) != 0) {
            continue;
        }
        std::error_code remove_error;
        if (std::filesystem::remove_all(entry->path(), remove_error) > 0 && !remove_error) {
            ++removed;
        }
    }
    return removed;
}

}  // namespace

Result<std::filesystem::path> SpoolDirectory::directory_locked() {
    if (directory_) {
        return *directory_;
    }
    const std::filesystem::path temp = config::spool_parent_dir();
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        // mkdtemp fills in six random letters and digits and creates the directory 0700. It is
        // made under a hidden name and locked there, so that every directory a sweep can see is
        // locked for as long as its service lives.
        std::string staging = (temp / fmt::format(".{}XXXXXX", kDirectoryPrefix)).string();
        if (::mkdtemp(staging.data()) == nullptr) {
            return failure(directory_failure(errno));
        }
        UniqueFd lock(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!lock.valid() || ::flock(lock.get(), LOCK_EX) != 0) {
            const int error = errno;
            ::rmdir(staging.c_str());
            return failure(directory_failure(error));
        }
        const auto final_path =
            temp / fmt::format("{}{}", kDirectoryPrefix,
                               std::string_view(staging).substr(staging.size() - kRandomLength));
        const int error = rename_no_replace(staging, final_path);
        if (error == 0) {
            directory_ = final_path;
            lock_ = std::move(lock);
            return *directory_;
        }
        ::rmdir(staging.c_str());
        if (error != EEXIST && error != ENOTEMPTY) {
            return failure(directory_failure(error));
        }
    }
    return failure(directory_failure(EEXIST));
}

SpoolDirectory::~SpoolDirectory() {
    if (directory_) {
        std::error_code ignored;
        std::filesystem::remove_all(*directory_, ignored);
    }
}

std::size_t remove_stale_spool_directories() {
    // Earlier runs, or runs without a runtime directory, spooled in the temporary directory.
    const std::filesystem::path parent = config::spool_parent_dir();
    std::size_t removed = remove_stale_spool_directories_in(parent);
    if (parent != config::system_temp_dir()) {
        removed += remove_stale_spool_directories_in(config::system_temp_dir());
    }
    return removed;
}

Result<std::filesystem::path> write_spool_file(const std::filesystem::path& directory,
                                               std::uint32_t job_id, std::string_view document) {
    auto path = directory / fmt::format("job-{}.pdf", job_id);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid()) {
        return failure(errno_text(errno));
    }
    if (!write_all(fd.get(), document)) {
        const int error = errno;
        fd.reset();
        ::unlink(path.c_str());
        return failure(errno_text(error));
    }
    if (::close(fd.release()) != 0) {
        const int error = errno;
        ::unlink(path.c_str());
        return failure(errno_text(error));
    }
    return path;
}

}  // namespace drukvink::ipp
