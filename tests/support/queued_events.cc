/*
 * Reads the telemetry queue file as JSON lines and filters the events by type and, optionally,
 * code. enable_telemetry_for_test sets the context that lets events be queued at all.
 */
#include "support/queued_events.h"

#include "support/sandbox.h"
#include "telemetry/context.h"
#include "telemetry/queue.h"

namespace drukvink::test_support {

void enable_telemetry_for_test() {
    telemetry::set_telemetry_context({.base_url = "http://127.0.0.1:9",
                                      .install_id = "00000000-0000-4000-8000-000000000000",
                                      .app_version = "0.0.1"});
}

std::vector<nlohmann::json> queued_events() {
    std::vector<nlohmann::json> events;
    // A missing or unreadable queue file reads as empty, giving no events.
    const std::string text = slurp(telemetry::queue_file_path()).value_or("");
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        // Parsing with exceptions off yields a discarded value for bad lines instead of throwing.
        // When no newline follows, end is npos and substr takes the rest, so a last line without
        // '\n' is still parsed.
        auto event = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
        if (!event.is_discarded()) events.push_back(std::move(event));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return events;
}

std::vector<nlohmann::json> queued_events(std::string_view type, std::string_view code) {
    std::vector<nlohmann::json> matching;
    for (auto& event : queued_events()) {
        // value() with a default makes an event lacking the field compare as empty. An empty code
        // matches every code.
        if (event.value("type", "") == type && (code.empty() || event.value("code", "") == code)) {
            matching.push_back(std::move(event));
        }
    }
    return matching;
}

}  // namespace drukvink::test_support
