// Any queue file is read line by line without a fault; the entries read from it are written
// back by the queue's own rewrite and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "telemetry/queue_file.h"
#include "util/file_io.h"

namespace {

using drukvink::fuzz::fail;
using drukvink::fuzz::require;
namespace telemetry = drukvink::telemetry;

// Every line of the file in order, none for an oversized one.
std::vector<std::optional<std::string>> read_lines(const std::filesystem::path& file) {
    std::vector<std::optional<std::string>> lines;
    const auto read =
        telemetry::for_each_queue_line(file, [&](std::optional<std::string_view> line) {
            lines.emplace_back(line ? std::optional<std::string>(*line) : std::nullopt);
        });
    if (!read) fail("a queue file that exists can be read");
    return lines;
}

}  // namespace

// NOLINTNEXTLINE(readability-identifier-naming): the name libFuzzer calls
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto content = drukvink::fuzz::as_text(data, size);
    const auto& dir = drukvink::fuzz::private_temp_dir();
    const auto file = dir / "telemetry-queue.jsonl";
    const auto temp = dir / "telemetry-queue.jsonl.tmp";
    if (!drukvink::write_file(file, content)) fail("the queue file can be written");

    const auto lines = read_lines(file);
    // One line per line feed, and one more for text after the last.
    std::size_t expected = 0;
    for (const char c : content)
        expected += c == '\n' ? 1 : 0;
    if (!content.empty() && content.back() != '\n') ++expected;
    require(lines.size() == expected, "the file splits at its line feeds");

    std::vector<telemetry::QueuedEntry> entries;
    for (const auto& line : lines) {
        require(line.has_value(), "short lines are never dropped as oversized");
        require(line->find('\n') == std::string::npos, "a line holds no line feed");
        if (auto entry = telemetry::parse_queue_line(*line)) {
            require(entry->event.is_object() && entry->event.at("id") == entry->id,
                    "an entry is an object with its id");
            entries.push_back(std::move(*entry));
        }
    }

    if (!telemetry::replace_queue_file(file, temp, entries)) fail("the queue can be rewritten");
    const auto rewritten = read_lines(file);
    require(rewritten.size() == entries.size(), "the rewrite holds one line per entry");
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto again = telemetry::parse_queue_line(rewritten[i].value_or(""));
        if (!again) fail("a rewritten line is read again");
        // Compared as written: a number too large for a double is written as null.
        require(again->id == entries[i].id && again->event.dump() == entries[i].event.dump(),
                "a rewritten entry reads back unchanged");
    }
    return 0;
}
