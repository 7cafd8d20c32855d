#include "ipp/spool.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "settings/data_dir.h"
#include "util/file_io.h"

namespace drukvink::ipp {

Result<std::filesystem::path> SpoolDirectory::directory_locked() {
    if (directory_) {
        return *directory_;
    }
    // mkdtemp fills in six random letters and digits and creates the directory 0700, failing
    // rather than reusing a name that exists.
    std::string pattern = (settings::system_temp_dir() / "tronkveld-print-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return failure(fmt::format("kan tijdelijke map niet aanmaken: {}", errno_text(errno)));
    }
    directory_ = pattern;
    return *directory_;
}

SpoolDirectory::~SpoolDirectory() {
    if (directory_) {
        std::error_code ignored;
        std::filesystem::remove_all(*directory_, ignored);
    }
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
