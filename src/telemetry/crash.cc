#include "telemetry/crash.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "telemetry/context.h"
#include "telemetry/event.h"
#include "telemetry/queue.h"
#include "util/file_io.h"
#include "util/thread_start.h"

namespace drukvink::telemetry {
namespace {

using logging::log_file_path;
using logging::log_line;

// Uncaught exceptions and signals carry no source location of their own.
constexpr std::string_view kUnknownFile = "<unknown>";

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

std::atomic<bool> g_installed{false};
// Set by the first crash to be reported; any later one (the abort that ends a reported crash,
// or a second thread failing meanwhile) goes straight to the previous handler.
std::atomic<bool> g_crashing{false};

std::terminate_handler g_previous_terminate = nullptr;
struct sigaction g_previous_actions[NSIG];

// Everything the signal handler needs is prepared at installation: it may not allocate, lock
// or format through the library while the process is failing.
char g_log_path[PATH_MAX];
char g_queue_path[PATH_MAX];
char g_event_head[8192];
std::size_t g_event_head_size = 0;

// A fixed-size text builder that never allocates, for use inside the signal handler.
template <std::size_t N>
struct FixedText {
    char data[N];
    std::size_t size = 0;

    void add(std::string_view text) {
        for (const char c : text) {
            if (size < N) data[size++] = c;
        }
    }
    void add_number(std::uint64_t value, int min_digits = 1) {
        char digits[20];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        for (int i = count; i < min_digits; ++i) {
            add("0");
        }
        while (count > 0) {
            const char c = digits[--count];
            add(std::string_view(&c, 1));
        }
    }
    void add_hex(std::uintptr_t value) {
        static constexpr char kHex[] = "0123456789abcdef";
        add("0x");
        bool started = false;
        for (int shift = static_cast<int>(sizeof value * 8) - 4; shift >= 0; shift -= 4) {
            const auto nibble = static_cast<unsigned>((value >> shift) & 0xF);
            started = started || nibble != 0 || shift == 0;
            if (started) add(std::string_view(&kHex[nibble], 1));
        }
    }
    // As a JSON string's content: quote, backslash and control characters escaped.
    void add_json_escaped(std::string_view text) {
        for (const char c : text) {
            const auto byte = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') {
                add("\\");
                add(std::string_view(&c, 1));
            } else if (c == '\n') {
                add("\\n");
            } else if (byte < 0x20) {
                static constexpr char kHex[] = "0123456789abcdef";
                add("\\u00");
                add(std::string_view(&kHex[byte >> 4], 1));
                add(std::string_view(&kHex[byte & 0xF], 1));
            } else {
                add(std::string_view(&c, 1));
            }
        }
    }
    [[nodiscard]] std::string_view view() const { return {data, size}; }
};

bool copy_path(char (&target)[PATH_MAX], const std::string& path) {
    if (path.size() >= PATH_MAX) {
        target[0] = '\0';
        return false;
    }
    ::memcpy(target, path.c_str(), path.size() + 1);
    return true;
}

// The wall clock in the log's format, by arithmetic alone (the calendar functions of the C
// library may lock).
void add_signal_safe_timestamp(FixedText<32>& out) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::int64_t seconds = now.tv_sec;
    std::int64_t days = seconds / 86400;
    std::int64_t second_of_day = seconds % 86400;
    if (second_of_day < 0) {
        second_of_day += 86400;
        --days;
    }
    // Days since 1970-01-01 to a civil date (proleptic Gregorian calendar).
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t day_of_era = z - era * 146097;
    const std::int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t mp = (5 * day_of_year + 2) / 153;
    const std::int64_t day = day_of_year - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);

    out.add_number(static_cast<std::uint64_t>(year), 4);
    out.add("-");
    out.add_number(static_cast<std::uint64_t>(month), 2);
    out.add("-");
    out.add_number(static_cast<std::uint64_t>(day), 2);
    out.add("T");
    out.add_number(static_cast<std::uint64_t>(second_of_day / 3600), 2);
    out.add(":");
    out.add_number(static_cast<std::uint64_t>(second_of_day / 60 % 60), 2);
    out.add(":");
    out.add_number(static_cast<std::uint64_t>(second_of_day % 60), 2);
    out.add(".");
    out.add_number(static_cast<std::uint64_t>(now.tv_nsec / 1000000), 3);
    out.add("Z");
}

// Writes one log entry to standard error and the log file, as log_line does, without its lock.
void signal_safe_log(std::string_view timestamp, std::string_view message) {
    static FixedText<2048> entry;
    entry.size = 0;
    entry.add(timestamp);
    entry.add(" ");
    entry.add(message);
    entry.add("\n");
    (void)write_all(STDERR_FILENO, entry.view());
    if (g_log_path[0] != '\0') {
        const int fd = ::open(g_log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (fd >= 0) {
            (void)write_all(fd, entry.view());
            ::close(fd);
        }
    }
}

void signal_safe_report(int signal, const siginfo_t* info) {
    static FixedText<512> text;
    text.add("panicked at ");
    text.add(kUnknownFile);
    text.add(":0:0:\nsignal SIG");
    const char* abbreviation = ::sigabbrev_np(signal);
    text.add(abbreviation != nullptr ? abbreviation : "?");
    if (const char* description = ::sigdescr_np(signal)) {
        text.add(" (");
        text.add(description);
        text.add(")");
    }
    // A fault raised by the processor names the address it failed on.
    if (info != nullptr && info->si_code > 0 && signal != SIGABRT) {
        text.add(" at address ");
        text.add_hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
    }

    FixedText<32> timestamp;
    add_signal_safe_timestamp(timestamp);

    static FixedText<600> log_message;
    log_message.add("Crash: ");
    log_message.add(text.view());
    signal_safe_log(timestamp.view(), log_message.view());

    // Without a telemetry context at installation there is no record to write.
    if (g_event_head_size == 0 || g_queue_path[0] == '\0') {
        return;
    }
    static FixedText<sizeof g_event_head + 2048> record;
    record.add(std::string_view(g_event_head, g_event_head_size));
    record.add_json_escaped(text.view());
    record.add("\",\"occurredAt\":\"");
    record.add(timestamp.view());
    record.add("\"}\n");
    const int fd = ::open(g_queue_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0 || !write_all(fd, record.view())) {
        const char* reason = ::strerrordesc_np(errno);
        static FixedText<256> failed;
        failed.add("Telemetrie wegschrijven mislukt: ");
        failed.add(reason != nullptr ? reason : "?");
        signal_safe_log(timestamp.view(), failed.view());
    }
    if (fd >= 0) {
        ::close(fd);
    }
}

// Gives the signal to the handler that was in place before ours.
void pass_signal_on(int signal, const siginfo_t* info) {
    struct sigaction previous = g_previous_actions[signal];
    // An ignored fault would repeat for ever; let it end the process instead.
    if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler == SIG_IGN) {
        previous.sa_handler = SIG_DFL;
    }
    ::sigaction(signal, &previous, nullptr);
    // A fault repeats by itself when the instruction runs again, with its details intact; a
    // signal that was sent (abort, kill) must be sent again. It stays blocked until we return.
    if (info == nullptr || info->si_code <= 0) {
        (void)::raise(signal);
    }
}

void on_signal(int signal, siginfo_t* info, void* /*context*/) {
    const int saved_errno = errno;
    if (!g_crashing.exchange(true)) {
        signal_safe_report(signal, info);
    }
    pass_signal_on(signal, info);
    errno = saved_errno;
}

// The message an uncaught exception carries, when it is text.
std::optional<std::string> current_exception_message() {
    const std::exception_ptr current = std::current_exception();
    if (!current) {
        return std::nullopt;
    }
    try {
        std::rethrow_exception(current);
    } catch (const std::exception& e) {
        return std::string(e.what());
    } catch (const std::string& text) {
        return text;
    } catch (const char* text) {
        return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

void report(const std::string& text) noexcept {
    try {
        log_line(fmt::format("Crash: {}", text));
        record_event(TelemetryEventType::Error, "app.panic", text, nullptr,
                     Recording::FromCrashHook);
    } catch (...) {
        // Running out of memory while crashing leaves only the previous handler to speak.
    }
}

[[noreturn]] void on_terminate() {
    if (!g_crashing.exchange(true)) {
        const auto message = current_exception_message();
        report(crash_text(kUnknownFile, 0, 0, message));
    }
    if (g_previous_terminate != nullptr) {
        g_previous_terminate();
    }
    std::abort();
}

void prepare_signal_report() {
    (void)copy_path(g_log_path, log_file_path().string());
    (void)copy_path(g_queue_path, queue_file_path().string());
    const TelemetryContext* context = telemetry_context();
    if (context == nullptr) {
        return;
    }
    const auto head =
        format_event_head(*context, new_uuid_v4(), TelemetryEventType::Error, "app.panic");
    if (head && head->size() <= sizeof g_event_head) {
        std::copy(head->begin(), head->end(), g_event_head);
        g_event_head_size = head->size();
    }
}

}  // namespace

std::string crash_text(std::string_view file, unsigned line, unsigned column,
                       std::optional<std::string_view> message) {
    std::string text = fmt::format("panicked at {}:{}:{}", file, line, column);
    if (message) {
        text += ":\n";
        text += *message;
    }
    return text;
}

void install_crash_hook() {
    if (g_installed.exchange(true)) {
        return;
    }
    prepare_signal_report();
    drukvink::use_alternate_signal_stack();
    g_previous_terminate = std::set_terminate(on_terminate);
    for (const int signal : kFatalSignals) {
        struct sigaction action {};
        action.sa_sigaction = on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        ::sigaction(signal, &action, &g_previous_actions[signal]);
    }
}

void fatal(std::string_view message, std::source_location where) {
    const std::string text =
        crash_text(where.file_name(), where.line(), where.column(),
                   message.empty() ? std::nullopt : std::optional<std::string_view>(message));
    if (!g_installed.load()) {
        // Without the hook nothing else would say why the process stops.
        (void)write_all(STDERR_FILENO, text + "\n");
    } else if (!g_crashing.exchange(true)) {
        report(text);
    }
    std::abort();
}

}  // namespace drukvink::telemetry
