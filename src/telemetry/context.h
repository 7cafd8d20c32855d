#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace drukvink::telemetry {

// What every event of this process carries, and where delivery sends it. Set once during
// start-up; events recorded before that are discarded.
struct TelemetryContext {
    std::string base_url;
    std::string install_id;
    std::string app_version;
    std::optional<std::string> os_version;
};

// The operating system's version text as the context keeps it: its first 64 characters, or
// none when it is empty or only white space.
[[nodiscard]] std::optional<std::string> context_os_version(std::string_view text);

// Records the context for the rest of the process. Only the first call records; later ones are
// discarded and answer false.
bool set_telemetry_context(TelemetryContext context);

// The recorded context, or null while none is set. Never freed, so readers on any thread (the
// crash hook included) may keep the pointer.
[[nodiscard]] const TelemetryContext* telemetry_context();

}  // namespace drukvink::telemetry
