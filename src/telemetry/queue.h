#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace drukvink::telemetry {

// What kind of usage or failure an event reports.
enum class TelemetryEventType { Install, Update, Start, Print, Error };

// Who records an event. The crash hook appends without the queue lock (the crashing thread may
// hold it) and wakes no delivery; everything else records normally.
enum class Recording : std::uint8_t { Normal, FromCrashHook };

// Queues one event: builds its record from the telemetry context and appends it as one line to
// the queue file. Discarded while no context is set. Recorded normally, the append happens under
// the queue lock and the delivery worker is woken afterwards. Callable from any thread; failures
// are logged, never returned.
void record_event(TelemetryEventType type, std::optional<std::string_view> code,
                  std::optional<std::string_view> message, const nlohmann::json& meta,
                  Recording recording = Recording::Normal);

// "telemetry-queue.jsonl" in the data directory.
[[nodiscard]] std::filesystem::path queue_file_path();

// Serialises appends against the delivery worker's read-and-rewrite cycles.
[[nodiscard]] std::mutex& queue_lock();

}  // namespace drukvink::telemetry
