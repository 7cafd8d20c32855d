#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace drukvink::test_support {

// Sets a telemetry context for this process, so recorded events are queued (each test runs in
// a process of its own).
void enable_telemetry_for_test();

// The events in the queue file, oldest first; lines that are not JSON are left out.
[[nodiscard]] std::vector<nlohmann::json> queued_events();

// The queued events of one type ("start", "error", …) and, when given, one code.
[[nodiscard]] std::vector<nlohmann::json> queued_events(std::string_view type,
                                                        std::string_view code = {});

}  // namespace drukvink::test_support
