#include "telemetry/queue.h"
namespace drukvink::telemetry {
void record_event(TelemetryEventType, std::optional<std::string_view>,
                  std::optional<std::string_view>, const nlohmann::json&, bool) {}
}
