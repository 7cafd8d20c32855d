/*
 * Queues telemetry events as lines of a JSON-lines file in the data directory. record_event
 * formats one record from the process-wide telemetry context, adds a line feed and appends it.
 * Normal callers hold queue_lock around the append and then call send_wake so the delivery worker
 * picks the file up; the crash hook skips both.
 */
#include "telemetry/queue.h"

#include <fmt/format.h>

#include "config/data_dir.h"
#include "logging/log.h"
#include "telemetry/context.h"
#include "telemetry/event.h"
#include "telemetry/wake.h"
#include "util/file_io.h"

namespace drukvink::telemetry {

std::filesystem::path queue_file_path() {
    return config::data_dir() / "telemetry-queue.jsonl";
}

std::mutex& queue_lock() {
    // A function-local static is initialised once, thread-safely, on first use, so every caller
    // shares this one mutex.
    static std::mutex lock;
    return lock;
}

void record_event(TelemetryEventType type, std::optional<std::string_view> code,
                  std::optional<std::string_view> message, const nlohmann::json& meta,
                  Recording recording) {
    const bool wake = recording == Recording::Normal;
    const TelemetryContext* context = telemetry_context();
    if (context == nullptr) {
        return;
    }
    // The record's id only views this string, so it must stay alive until format_event returns.
    const std::string id = new_uuid_v4();
    auto record = format_event(*context, EventFields{
                                             .id = id,
                                             .type = type,
                                             .code = code,
                                             .message = message,
                                             .meta = &meta,
                                             .occurred_at = std::chrono::system_clock::now(),
                                         });
    // A record that cannot be formatted is dropped without a log line.
    if (!record) {
        return;
    }
    *record += '\n';

    // Left owning nothing for the crash hook, so no lock is taken; the assignment below locks the
    // mutex until the function returns.
    std::unique_lock<std::mutex> lock;
    if (wake) {
        lock = std::unique_lock(queue_lock());
    }
    // One write-all call on a file opened for appending keeps each record whole, even beside
    // an append that does not take the lock.
    if (auto appended = append_file(queue_file_path(), *record); !appended) {
        logging::log_line(fmt::format("Telemetrie wegschrijven mislukt: {}", appended.error()));
        return;
    }
    if (wake) {
        send_wake();
    }
}

}  // namespace drukvink::telemetry
