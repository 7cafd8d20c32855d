#include "logging/log.h"

#include <unistd.h>

#include <mutex>

#include "config/data_dir.h"
#include "util/file_io.h"
#include "util/timestamp.h"

namespace drukvink::logging {
namespace {

std::mutex g_stderr_mutex;

}  // namespace

std::filesystem::path log_file_path() {
    return config::data_dir() / "drukvink.log";
}

std::string format_log_entry(std::chrono::system_clock::time_point when, std::string_view message) {
    std::string entry = format_utc_millis(when);
    entry.reserve(entry.size() + message.size() + 2);
    entry += ' ';
    entry += message;
    entry += '\n';
    return entry;
}

void log_line(std::string_view message) {
    const std::string entry = format_log_entry(std::chrono::system_clock::now(), message);
    {
        std::lock_guard lock(g_stderr_mutex);
        (void)write_all(STDERR_FILENO, entry);
    }
    // Each entry opens the file anew, so a deleted or moved log is simply started again. Before
    // the data directory is known the log would land in the temporary directory, which other
    // accounts share: then only standard error has it, unless that directory is this user's.
    if (config::data_dir_recorded() || config::is_private_directory(config::data_dir())) {
        (void)append_file(log_file_path(), entry);
    }
}

}  // namespace drukvink::logging
