#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings.h"
#include "telemetry/delivery.h"
#include "telemetry/queue.h"

namespace drukvink::telemetry {

// The event that the first start of an installation, or of a new version, records.
struct InstallationEvent {
    TelemetryEventType type = TelemetryEventType::Install;
    // Only for an update: the version that ran before, or "onbekend".
    std::optional<std::string> from_version;

    bool operator==(const InstallationEvent&) const = default;
};

// Which installation event a start records, from the settings as they were before it and the
// version now running. None when this version has started here before.
[[nodiscard]] std::optional<InstallationEvent> decide_installation_event(
    const settings::Settings& settings, std::string_view current_version);

// The operating system's version as events report it: VERSION_ID of the first os-release file
// that can be read, a numeric one written major.minor.patch ("12" becomes "12.0.0"), any
// other as it stands. Empty when none of the files names a version.
[[nodiscard]] std::string os_version_text(
    const std::vector<std::filesystem::path>& os_release_files);

// The value of `key` in os-release text, its quotes and escapes undone.
[[nodiscard]] std::optional<std::string> os_release_value(std::string_view text,
                                                          std::string_view key);

// A version text as major.minor.patch when it is one to three dot-separated numbers.
[[nodiscard]] std::string render_version(std::string_view version_id);

struct TelemetryStartup {
    std::string base_url;
    std::string app_version;
    std::vector<std::filesystem::path> os_release_files = {"/etc/os-release",
                                                           "/usr/lib/os-release"};
    WorkerOptions delivery;
};

// The telemetry part of start-up, in order: decide the installation event and store the
// installation id and version in the settings; set the telemetry context; install the crash
// hook; create the wake channel and start the delivery worker; record the installation event.
void start_telemetry(const TelemetryStartup& startup);
void start_telemetry(std::string base_url, std::string app_version);

}  // namespace drukvink::telemetry
