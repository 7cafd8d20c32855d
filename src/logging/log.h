#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace drukvink::logging {

// "drukvink.log" in the data directory.
[[nodiscard]] std::filesystem::path log_file_path();

// One log entry: the UTC time with milliseconds, a space, the message as it is, a line feed.
[[nodiscard]] std::string format_log_entry(std::chrono::system_clock::time_point when,
                                           std::string_view message);

// Writes the entry to standard error and appends it to the log file, opened for this entry
// alone. Safe from any thread; never fails towards the caller.
void log_line(std::string_view message);

}  // namespace drukvink::logging
