#include "telemetry/queue_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "util/file_io.h"

namespace drukvink::telemetry {
namespace {

// Deeper than any event we write. Writing JSON back out recurses once per level, so a line
// nested a million deep would overflow the stack; it is refused before it is parsed.
constexpr int kMaxNesting = 64;

bool nesting_within_limit(std::string_view line) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : line) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            if (++depth > kMaxNesting) {
                return false;
            }
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return true;
}

}  // namespace

std::optional<QueuedEntry> parse_queue_line(std::string_view line) {
    if (!nesting_within_limit(line)) {
        return std::nullopt;
    }
    nlohmann::json event = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!event.is_object()) {
        // An append cut off partway (a full disk) leaves a record without its line feed, and
        // the next append runs on in the same line. That one is whole, and starts as every
        // record we append does.
        const auto glued = line.rfind(R"({"id":")");
        if (glued == std::string_view::npos || glued == 0) {
            return std::nullopt;
        }
        return parse_queue_line(line.substr(glued));
    }
    const auto id = event.find("id");
    if (id == event.end() || !id->is_string()) {
        return std::nullopt;
    }
    std::string text = id->get<std::string>();
    return QueuedEntry{std::move(text), std::move(event)};
}

Result<void> for_each_queue_line(const std::filesystem::path& file,
                                 const std::function<void(std::optional<std::string_view>)>& line) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return failure(errno_text(errno));
    }
    std::string current;
    bool oversized = false;
    const auto finish_line = [&] {
        if (oversized) {
            line(std::nullopt);
        } else {
            if (!current.empty() && current.back() == '\r') {
                current.pop_back();
            }
            line(current);
        }
        current.clear();
        oversized = false;
    };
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
        std::string_view chunk(buffer, static_cast<std::size_t>(n));
        while (!chunk.empty()) {
            const std::size_t end = chunk.find('\n');
            const std::string_view piece = chunk.substr(0, end);
            // An oversized line is skipped to its end rather than collected.
            if (!oversized && current.size() + piece.size() > kMaxQueueLineBytes) {
                oversized = true;
                current.clear();
                current.shrink_to_fit();
            }
            if (!oversized) {
                current.append(piece);
            }
            if (end == std::string_view::npos) {
                break;
            }
            finish_line();
            chunk.remove_prefix(end + 1);
        }
    }
    if (!current.empty() || oversized) {
        finish_line();  // a last line without its line feed still counts
    }
    return {};
}

Result<void> replace_queue_file(const std::filesystem::path& file,
                                const std::filesystem::path& temp,
                                const std::vector<QueuedEntry>& entries) {
    std::string content;
    for (const QueuedEntry& entry : entries) {
        content += entry.event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        content += '\n';
    }
    return replace_file(file, temp, content);
}

}  // namespace drukvink::telemetry
