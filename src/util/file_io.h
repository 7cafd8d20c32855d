#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

#include "util/result.h"

namespace drukvink {

// Owns a file descriptor and closes it when it goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    int release();
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// The operating system's text for an errno value ("Permission denied").
[[nodiscard]] std::string errno_text(int error);

// Writes every byte, retrying short writes and interrupted calls. On failure errno is set and
// false is returned.
[[nodiscard]] bool write_all(int fd, std::string_view bytes);

// The whole content of a regular file. A file larger than `max_bytes` is refused rather than
// read, so a runaway file cannot exhaust memory.
[[nodiscard]] Result<std::string> read_file(
    const std::filesystem::path& path,
    std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// A regular file mapped read-only into memory: its bytes without a copy, for as long as the
// mapping lives. For large files read once (a spool file on its way to an upload).
class MappedFile {
public:
    MappedFile() = default;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    ~MappedFile();

    [[nodiscard]] static Result<MappedFile> open(const std::filesystem::path& path);
    [[nodiscard]] std::string_view bytes() const {
        return {static_cast<const char*>(address_), size_};
    }

private:
    void* address_ = nullptr;
    std::size_t size_ = 0;
};

// Creates or truncates the file (mode 0666 before the umask) and writes the bytes.
[[nodiscard]] Result<void> write_file(const std::filesystem::path& path, std::string_view bytes);

// Replaces the file's content in one step: the bytes are written to `temp` (created or
// truncated), made durable, and `temp` is renamed over `path`. A failure, or a crash at any
// moment, leaves `path` with its old content; after a failure `temp` is gone.
[[nodiscard]] Result<void> replace_file(const std::filesystem::path& path,
                                        const std::filesystem::path& temp, std::string_view bytes);

// Opens the file for appending (creating it with mode 0666 before the umask) and adds the
// bytes with one write-all call.
[[nodiscard]] Result<void> append_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace drukvink
