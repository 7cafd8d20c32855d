/*
 * Runs an external tool as a child process and turns its outcome into a Result. spawn_child starts
 * it with both output streams captured, and read_both drains them together with poll until both
 * close or a deadline passes. A tool that ran over is then killed, and wait_for_child reaps the
 * child. Standard output becomes the success value and standard error the failure text, both
 * passed through utf8::sanitize and trimmed of Unicode white space. run_tool and run_tool_within
 * only choose the locale and the time limit for the shared run_captured.
 */
#include "util/run_tool.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "util/child_process.h"
#include "util/file_io.h"
#include "util/utf8.h"

namespace drukvink {
namespace {

// Upper bound, in scalar values, on how much of a tool's standard error a failure text keeps.
constexpr std::size_t kMaxErrorCharacters = 700;

// Code points with the Unicode White_Space property: tab through carriage return, space, NEL,
// no-break space, and the listed space and separator characters.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// A byte of the form 10xxxxxx, which never starts a sequence.
bool is_continuation(char byte) {
    return (static_cast<std::uint8_t>(byte) & 0xC0) == 0x80;
}

// The scalar value of the well-formed sequence that starts `text`.
char32_t decode_first(std::string_view text) {
    // Precondition: text is non-empty.
    const auto lead = static_cast<std::uint8_t>(text[0]);
    if (lead < 0x80) {
        return lead;
    }
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    // The payload mask of the lead byte shrinks with the length: 0x1F, 0x0F and 0x07 for 2, 3 and
    // 4 bytes. For "é" (C3 A9) the value starts at 0x03, and adding the low six bits of A9 gives
    // (0x03 << 6) | 0x29 = 0xE9.
    char32_t value = lead & (0x7F >> length);
    // Stops at the end of text, so a cut-off sequence yields a partial value instead of reading
    // past the view.
    for (std::size_t i = 1; i < length && i < text.size(); ++i) {
        value = (value << 6) | (static_cast<std::uint8_t>(text[i]) & 0x3F);
    }
    return value;
}

std::size_t last_scalar_start(std::string_view text) {
    // Precondition: text is non-empty, since size() - 1 would wrap. Steps back over continuation
    // bytes to the lead byte: for "a€" (61 E2 82 AC) it returns 1.
    std::size_t start = text.size() - 1;
    while (start > 0 && is_continuation(text[start])) {
        --start;
    }
    return start;
}

// Standard output and standard error read side by side, so that a tool filling one pipe never
// waits on us while we wait on the other.
struct Captured {
    std::string out;
    std::string err;
    bool timed_out = false;
};

// Reads until both streams end, or until the deadline when there is one.
Captured read_both(UniqueFd out, UniqueFd err,
                   std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
    // Each pollfd pairs with the sink at the same index. A stream that has ended is marked by
    // setting its fd to -1, which poll ignores and the loop condition counts as done.
    Captured captured;
    std::array<pollfd, 2> fds = {pollfd{.fd = out.get(), .events = POLLIN},
                                 pollfd{.fd = err.get(), .events = POLLIN}};
    std::array<std::string*, 2> sinks = {&captured.out, &captured.err};
    char buffer[16384];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        // -1 makes poll wait without a limit. With a deadline, the time left is recomputed on
        // every pass, so a run of short reads cannot extend it. Once no time is left, timed_out is
        // set and the loop ends with the pipes still open.
        int wait_ms = -1;
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                captured.timed_out = true;
                break;
            }
            wait_ms = static_cast<int>(left.count());
        }
        if (::poll(fds.data(), fds.size(), wait_ms) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;  // closing our ends below lets the tool finish with a broken pipe
        }
        // Any revents triggers a read, whether POLLIN, POLLHUP or POLLERR. The read result then
        // decides whether the stream is over, so data still waiting behind a hang-up is drained
        // first.
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;  // end of file, or an error that reading again will not mend
            }
        }
    }
    // The two UniqueFds close when read_both returns, closing this side of the pipes.
    return captured;
}

// Builds the failure text for a non-zero exit. When standard error holds only white space, the
// exit status text is used instead. Otherwise the last kMaxErrorCharacters scalar values are kept:
// for 1000 characters, prefix skips the first 300 and the result is "…" followed by the last 700.
std::string tool_error(std::string_view program, int wait_status, std::string_view err) {
    const std::string text = utf8::sanitize(err);
    const std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty()) {
        return fmt::format("{} exit {}", program, exit_status_text(wait_status));
    }
    const std::size_t length = utf8::length(trimmed);
    if (length <= kMaxErrorCharacters) {
        return std::string(trimmed);
    }
    const std::size_t cut = utf8::prefix(trimmed, length - kMaxErrorCharacters).size();
    return fmt::format("\u2026{}", trimmed.substr(cut));
}

}  // namespace

// Both ends are trimmed by scalar value rather than by byte, so a multi-byte space such as U+3000
// is removed whole. The returned view points into text, which must therefore outlive it.
std::string_view trim_white_space(std::string_view text) {
    while (!text.empty() && is_white_space(decode_first(text))) {
        text.remove_prefix(utf8::prefix(text, 1).size());
    }
    while (!text.empty()) {
        const std::size_t start = last_scalar_start(text);
        if (!is_white_space(decode_first(text.substr(start)))) {
            break;
        }
        text = text.substr(0, start);
    }
    return text;
}

namespace {

// Runs the tool to its end, or until `limit` when there is one (then it is killed), and turns
// its outcome into the tool's output or error text.
Result<std::string> run_captured(std::string_view program,
                                 const std::vector<std::string>& arguments, ChildLocale locale,
                                 std::optional<std::chrono::milliseconds> limit) {
    // ChildOutput::Capture provides the child's standard output and error as the descriptors that
    // are moved into read_both.
    auto child = spawn_child(program, arguments, ChildOutput::Capture, locale);
    if (!child) {
        return failure(child.error());
    }
    // The deadline is fixed once, before reading starts: a limit of 1500 ms means now plus 1.5 s.
    const Captured captured =
        read_both(std::move(child->out), std::move(child->err),
                  limit ? std::optional(std::chrono::steady_clock::now() + *limit) : std::nullopt);
    // Killed before the wait, so that wait_for_child does not block on a tool that has stopped
    // answering.
    if (captured.timed_out) {
        ::kill(child->pid, SIGKILL);
    }
    // Waited for in every case, including after the kill, so the child is reaped before any
    // return.
    const auto status = wait_for_child(child->pid);
    if (captured.timed_out) {
        // The seconds in the message are truncated: a 1500 ms limit reads as 1 s.
        return failure(
            fmt::format("{}: geen antwoord binnen {} s", program,
                        std::chrono::duration_cast<std::chrono::seconds>(*limit).count()));
    }
    // A wait error takes precedence over the tool's output; only a zero status returns its
    // standard output.
    if (!status) {
        return failure(status.error());
    }
    if (*status != 0) {
        return failure(tool_error(program, *status, captured.err));
    }
    // sanitize returns a temporary string, and the trimmed view is copied into a new string before
    // that temporary is destroyed at the end of the full expression.
    return std::string(trim_white_space(utf8::sanitize(captured.out)));
}

}  // namespace

Result<std::string> run_tool_within(std::string_view program,
                                    const std::vector<std::string>& arguments,
                                    std::chrono::milliseconds limit) {
    return run_captured(program, arguments, ChildLocale::Inherited, limit);
}

Result<std::string> run_tool(std::string_view program, const std::vector<std::string>& arguments,
                             ChildLocale locale) {
    return run_captured(program, arguments, locale, std::nullopt);
}

}  // namespace drukvink
