#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace drukvink {

// Names the data directory, the auto-start entry and the instance lock.
inline constexpr std::string_view kBundleId = "nl.tronkveld.drukvink";

// The web app's production address: no path, no trailing slash.
inline constexpr std::string_view kProductionBaseUrl = "https://tronkveld.nl";

// The process-wide configuration, computed on first use and never changed afterwards.
struct ProcessConfig {
    std::string name;         // printer and queue name, prefix of every title
    std::string base_url;     // web app base URL; every URL is base_url + "/path"
    std::string upload_path;  // appended to base_url for the upload
    std::uint16_t ipp_port;
};

// The base URL for a given value of TRONKVELD_URL: the value itself, character for character,
// when it is set, valid UTF-8 and not empty; otherwise the production address.
[[nodiscard]] std::string resolve_base_url(std::optional<std::string_view> tronkveld_url);

[[nodiscard]] ProcessConfig make_process_config(std::optional<std::string_view> tronkveld_url);

// The configuration of this process, read from the environment the first time it is asked for.
[[nodiscard]] const ProcessConfig& process_config();

// The build's semantic version, dotted ("1.4.0").
[[nodiscard]] std::string_view app_version();

}  // namespace drukvink
