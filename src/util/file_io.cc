/*
 * Wraps POSIX file calls for the rest of the program: UniqueFd owns a descriptor and MappedFile
 * owns a read-only mapping, both movable but not copyable, while the free functions read, map,
 * write, append or replace whole files. Failures come back as a Result holding a text, in most
 * cases the system's wording for errno obtained through errno_text. Reading and mapping share
 * open_for_reading, which fstats the descriptor it opened, so the type and size checks apply to
 * that very file. Writing and appending share write_with_flags and differ only in the open flags.
 */
#include "util/file_io.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace drukvink {

// A self-move is skipped; otherwise the descriptor held is closed and the other's is taken over,
// leaving the other at -1.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        reset(other.release());
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    reset();
}

// Gives up ownership without closing: the caller must close the returned descriptor, and this
// object is left at -1, which is not valid.
int UniqueFd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

// Closes any descriptor held (a negative value means none) and then takes fd; reset() with no
// argument just closes. The close result is ignored here, so callers that need it close a released
// descriptor themselves, as write_with_flags does.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

std::string errno_text(int error) {
    return std::generic_category().message(error);
}

// Loops because write may take only part of the buffer: 10000 bytes written as 4096 and then 5904
// need two calls, with remove_prefix dropping what went out each time. EINTR retries the same
// call; any other error returns false and leaves errno as write set it. An empty view returns true
// without a call.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

namespace {

// The file opened for reading, with what fstat says of it.
Result<std::pair<UniqueFd, struct stat>> open_for_reading(const std::filesystem::path& path) {
    // O_CLOEXEC keeps the descriptor from being inherited by programs the process execs.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return failure(errno_text(errno));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return failure(errno_text(errno));
    }
    return std::pair(std::move(fd), info);
}

}  // namespace

// The moved-from object is left with a null address and size 0, so its destructor does not unmap.
MappedFile::MappedFile(MappedFile&& other) noexcept
    : address_(std::exchange(other.address_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        // The mapping held so far is unmapped before the other's is taken over, since nothing else
        // owns it.
        if (address_ != nullptr) ::munmap(address_, size_);
        address_ = std::exchange(other.address_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

MappedFile::~MappedFile() {
    if (address_ != nullptr) ::munmap(address_, size_);
}

Result<MappedFile> MappedFile::open(const std::filesystem::path& path) {
    auto opened = open_for_reading(path);
    if (!opened) {
        return failure(std::move(opened.error()));
    }
    const auto& [fd, info] = *opened;
    // Only regular files are mapped: a directory fails with the EISDIR text and anything else,
    // such as a pipe or a device, with the EINVAL text.
    if (!S_ISREG(info.st_mode)) {
        return failure(errno_text(S_ISDIR(info.st_mode) ? EISDIR : EINVAL));
    }
    // An empty file yields an object with no mapping, whose bytes() is an empty view; mmap does
    // not accept a length of 0.
    MappedFile mapped;
    if (info.st_size == 0) {
        return mapped;
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    // Not populated at once: the pages come in as the reader gets to them, which for an upload
    // is while it waits for the network anyway.
    void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (address == MAP_FAILED) {
        return failure(errno_text(errno));
    }
    // The descriptor closes when `opened` goes out of scope, and the mapping stays valid without
    // it.
    mapped.address_ = address;
    mapped.size_ = size;
    return mapped;
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
    auto opened = open_for_reading(path);
    if (!opened) {
        return failure(std::move(opened.error()));
    }
    const auto& [fd, info] = *opened;
    // Unlike MappedFile::open, non-regular files other than directories (a pipe or a device) are
    // read too, with no size known up front.
    if (S_ISDIR(info.st_mode)) {
        return failure(errno_text(EISDIR));
    }
    std::string content;
    if (S_ISREG(info.st_mode)) {
        // Early refusal based on fstat: with max_bytes 1000 and st_size 5000 this fails without
        // reading anything.
        if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) {
            return failure(fmt::format("file is larger than {} bytes", max_bytes));
        }
        content.reserve(static_cast<std::size_t>(info.st_size));
    }
    // Read to the end rather than trusting the size: the file may grow or shrink meanwhile.
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return failure(errno_text(errno));
        }
        if (n == 0) {
            break;
        }
        // Checked on every chunk as well, because the file may have grown since fstat or, for a
        // pipe, had no size. With max_bytes 1000, 900 bytes already read and a new chunk of 200,
        // the sum 1100 exceeds the limit and the read fails.
        if (content.size() + static_cast<std::size_t>(n) > max_bytes) {
            return failure(fmt::format("file is larger than {} bytes", max_bytes));
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return content;
}

namespace {

Result<void> write_with_flags(const std::filesystem::path& path, std::string_view bytes,
                              int flags) {
    // Mode 0666 is reduced by the umask. On any early return the descriptor is closed by
    // UniqueFd's destructor.
    UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, 0666));
    if (!fd.valid()) {
        return failure(errno_text(errno));
    }
    if (!write_all(fd.get(), bytes)) {
        return failure(errno_text(errno));
    }
    // Closed explicitly through release so that a close error can be reported; the destructor
    // would ignore it.
    if (::close(fd.release()) != 0) {
        return failure(errno_text(errno));
    }
    return {};
}

}  // namespace

Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
    return write_with_flags(path, bytes, O_WRONLY | O_CREAT | O_TRUNC);
}

Result<void> replace_file(const std::filesystem::path& path, const std::filesystem::path& temp,
                          std::string_view bytes) {
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid()) {
        return failure(errno_text(errno));
    }
    // The data must be on disk before the rename makes it the file, or a power cut could leave
    // an empty file behind.
    if (!write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) {
        // errno is saved first because the close and unlink below may overwrite it.
        const int error = errno;
        // The descriptor is closed before the temp file is unlinked.
        fd.reset();
        ::unlink(temp.c_str());
        return failure(errno_text(error));
    }
    // If either close or rename fails, the temp file is removed and path keeps its old content.
    if (::close(fd.release()) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return failure(errno_text(error));
    }
    return {};
}

// O_APPEND places each write at the current end of the file.
Result<void> append_file(const std::filesystem::path& path, std::string_view bytes) {
    return write_with_flags(path, bytes, O_WRONLY | O_CREAT | O_APPEND);
}

}  // namespace drukvink
