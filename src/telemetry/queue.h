#pragma once
// TEMPORARY local stand-in, never committed
#include <optional>
#include <string_view>
#include <nlohmann/json.hpp>
namespace drukvink::telemetry {
enum class TelemetryEventType { Install, Update, Start, Print, Error };
void record_event(TelemetryEventType type, std::optional<std::string_view> code,
                  std::optional<std::string_view> message, const nlohmann::json& meta, bool wake);
}
