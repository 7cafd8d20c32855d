#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace drukvink::settings {

// What the program remembers about this installation. Every field may be unset; the flags are
// tri-state, and each user of a flag decides what unset means for it.
struct Settings {
    std::optional<bool> first_run_done;
    std::optional<bool> autostart_wanted;
    std::optional<bool> autostart_rejected_shown;
    std::optional<bool> hide_hint_shown;
    std::optional<std::string> migrated_from;
    std::optional<std::string> install_id;
    std::optional<std::string> last_version;

    bool operator==(const Settings&) const = default;
};

// "settings.json" in the data directory.
[[nodiscard]] std::filesystem::path settings_file_path();

// Reads a settings document. None when it is not one JSON object, repeats a key, or holds a
// value of the wrong type for a known key. Null leaves a field unset; unknown keys are ignored.
[[nodiscard]] std::optional<Settings> parse_settings(std::string_view text);

// The file text: two-space indented members in fixed order, "{}" when nothing is set, no
// newline at the end. Fails only on text that is not UTF-8.
[[nodiscard]] Result<std::string> serialize_settings(const Settings& settings);

// The settings in the file; every field unset when the file is missing or unreadable.
[[nodiscard]] Settings load_settings_file(const std::filesystem::path& file);
[[nodiscard]] Settings load_settings();

// Replaces the whole file. Failures are logged, never returned.
void save_settings_file(const std::filesystem::path& file, const Settings& settings);
void save_settings(const Settings& settings);

// Load, change, save: the one way every writer stores a field, so each write carries the other
// fields as they are in the file at that moment.
void update_settings(const std::function<void(Settings&)>& change);

// Takes over the first version's settings file once, when there is no settings file yet.
void migrate_v1_settings_file(const std::filesystem::path& file,
                              const std::optional<std::filesystem::path>& v1_file);
void migrate_v1_settings();

// Where the first version kept its settings, when the application-data directory is known.
[[nodiscard]] std::optional<std::filesystem::path> v1_settings_path();

}  // namespace drukvink::settings
