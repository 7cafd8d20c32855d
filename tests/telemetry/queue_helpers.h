#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child.h"
#include "support/sandbox.h"
#include "support/wait.h"
#include "telemetry/context.h"
#include "telemetry/event.h"

namespace drukvink::telemetry::test {

inline TelemetryContext test_context(std::string base_url = "http://127.0.0.1:1") {
    return TelemetryContext{.base_url = std::move(base_url),
                            .install_id = "0f8fad5b-d9cb-469f-a165-70867728950e",
                            .app_version = "1.4.0",
                            .os_version = "12.0.0"};
}

inline std::string numbered_id(int n) {
    return fmt::format("e-{:04}", n);
}

// A queue line as the program writes it, for a print event with this id.
inline std::string event_line(std::string_view id) {
    const nlohmann::json meta = {{"bytes", 1234}, {"durationMs", 56}, {"jobId", "job-1"}};
    return format_event(test_context(),
                        EventFields{.id = id,
                                    .type = TelemetryEventType::Print,
                                    .meta = &meta,
                                    .occurred_at = std::chrono::system_clock::now()})
        .value();
}

// Lines for the events numbered first..last-1, each with its line feed.
inline std::string event_lines(int first, int last) {
    std::string out;
    for (int n = first; n < last; ++n) {
        out += event_line(numbered_id(n)) + "\n";
    }
    return out;
}

inline std::vector<std::string> numbered_ids(int first, int last) {
    std::vector<std::string> out;
    for (int n = first; n < last; ++n) {
        out.push_back(numbered_id(n));
    }
    return out;
}

inline std::vector<std::string> file_lines(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    std::istringstream in(test_support::slurp(file).value_or(""));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The "id" of every line that is a JSON object with a string id, in file order.
inline std::vector<std::string> queued_ids(const std::filesystem::path& file) {
    std::vector<std::string> ids;
    for (const auto& line : file_lines(file)) {
        const auto event = nlohmann::json::parse(line, nullptr, false);
        if (event.is_object() && event.contains("id") && event["id"].is_string()) {
            ids.push_back(event["id"].get<std::string>());
        }
    }
    return ids;
}

// Polls until `done` holds; false when the time-out passes first.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return drukvink::test_support::eventually(done, timeout, std::chrono::milliseconds(10));
}

// The line with its id and time replaced by "ID" and "AT", after checking their form.
inline std::string with_markers(const std::string& line) {
    static const std::regex id(
        R"("id":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")");
    static const std::regex at(R"("occurredAt":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z")");
    return std::regex_replace(std::regex_replace(line, id, R"("id":"ID")"), at,
                              R"("occurredAt":"AT")");
}

}  // namespace drukvink::telemetry::test
