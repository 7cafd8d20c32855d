#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "telemetry/context.h"
#include "telemetry/queue.h"
#include "util/result.h"

namespace drukvink::telemetry {

// The operating system every event names; the macOS build says "macos".
inline constexpr std::string_view kEventOs = "linux";

// The processor architecture this program was built for.
inline constexpr std::string_view kEventArch =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#elif defined(__i386__)
    "x86";
#elif defined(__arm__)
    "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#else
    "unknown";
#endif

// Longest event message, in Unicode scalar values.
inline constexpr std::size_t kMaxMessageChars = 1000;

// "install", "update", "start", "print" or "error".
[[nodiscard]] std::string_view event_type_text(TelemetryEventType type);

// A version-4 UUID made of these bytes: version and variant bits set, lowercase hexadecimal,
// hyphenated 8-4-4-4-12.
[[nodiscard]] std::string uuid_v4_text(std::array<std::uint8_t, 16> bytes);

// A fresh version-4 UUID from the operating system's entropy source.
[[nodiscard]] std::string new_uuid_v4();

// Everything an event record holds besides the context.
struct EventFields {
    std::string_view id;
    TelemetryEventType type = TelemetryEventType::Error;
    std::optional<std::string_view> code;
    std::optional<std::string_view> message;
    const nlohmann::json* meta = nullptr;
    std::chrono::system_clock::time_point occurred_at;
};

// The record as one line of compact JSON without the line feed, members in their fixed order,
// optional ones left out. Text that is not UTF-8 is repaired with U+FFFD rather than lost.
[[nodiscard]] Result<std::string> format_event(const TelemetryContext& context,
                                               const EventFields& fields);

// The record up to and including the opening quote of its message, for an event of this type
// and code. The crash hook prepares it in advance, since it cannot build JSON while crashing.
[[nodiscard]] Result<std::string> format_event_head(const TelemetryContext& context,
                                                    std::string_view id, TelemetryEventType type,
                                                    std::string_view code);

}  // namespace drukvink::telemetry
