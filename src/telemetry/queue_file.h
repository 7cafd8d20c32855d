#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace drukvink::telemetry {

// A queue line longer than this is not an event we wrote; it is dropped like any invalid line
// instead of being held in memory.
inline constexpr std::size_t kMaxQueueLineBytes = std::size_t{1} << 20;

// A valid line of the queue file: a JSON object whose "id" is a string.
struct QueuedEntry {
    std::string id;
    nlohmann::json event;
};

// The entry a line holds, or none for an invalid line.
[[nodiscard]] std::optional<QueuedEntry> parse_queue_line(std::string_view line);

// Calls `line` for every line of the file in order: split at line feeds, a carriage return
// before a line feed removed, no extra line after a final line feed. Lines longer than
// kMaxQueueLineBytes are passed as none. Fails when the file cannot be opened or read.
[[nodiscard]] Result<void> for_each_queue_line(
    const std::filesystem::path& file,
    const std::function<void(std::optional<std::string_view>)>& line);

// Replaces the file with one compact line per entry, through `temp` and a rename, so readers
// and a process killed half-way see either the old content or the new, never a mix.
[[nodiscard]] Result<void> replace_queue_file(const std::filesystem::path& file,
                                              const std::filesystem::path& temp,
                                              const std::vector<QueuedEntry>& entries);

}  // namespace drukvink::telemetry
