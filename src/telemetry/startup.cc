/*
 * Performs the telemetry start-up and the os-release parsing it relies on. start_telemetry reads
 * the settings once and decides from them whether this start is an install, an update or neither.
 * It writes the install id and running version back, then sets the context, hooks crashes and
 * starts the delivery worker before recording, since record_event drops events while no context is
 * set. The os-release helpers turn a VERSION_ID line into the version text the context carries.
 */
#include "telemetry/startup.h"

#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "telemetry/context.h"
#include "telemetry/crash.h"
#include "telemetry/event.h"
#include "telemetry/wake.h"
#include "util/file_io.h"

namespace drukvink::telemetry {
namespace {

// os-release is a few hundred bytes; a larger file is not one.
constexpr std::size_t kMaxOsReleaseBytes = std::size_t{64} * 1024;

constexpr std::string_view kUnknownVersion = "onbekend";

// Undoes shell-style quoting as os-release allows it: double quotes with backslash escapes,
// single quotes taken literally, or a bare word.
std::string unquote(std::string_view value) {
    // Single quotes: the inside is returned as it stands, backslashes included.
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
        return std::string(value.substr(1, value.size() - 2));
    }
    // Double quotes are stripped, then the loop drops each backslash and keeps the character after
    // it, as for a bare word: a\"b becomes a"b, and a lone final backslash is kept.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
    }
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            ++i;
        }
        out += value[i];
    }
    return out;
}

std::string_view trim(std::string_view text) {
    // Spaces, tabs and carriage returns are cut from both ends; a line of only those becomes
    // empty.
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<InstallationEvent> decide_installation_event(const settings::Settings& settings,
                                                           std::string_view current_version) {
    if (!settings.install_id) {
        // No install id yet: an install, unless first_run_done is true or migrated_from is set, in
        // which case the start is an update from the best known earlier version.
        if (settings.first_run_done != true && !settings.migrated_from) {
            return InstallationEvent{.type = TelemetryEventType::Install};
        }
        // last_version wins over migrated_from; with neither, kUnknownVersion is reported.
        std::string from = settings.last_version    ? *settings.last_version
                           : settings.migrated_from ? *settings.migrated_from
                                                    : std::string(kUnknownVersion);
        return InstallationEvent{.type = TelemetryEventType::Update, .from_version = from};
    }
    if (!settings.last_version) {
        return InstallationEvent{.type = TelemetryEventType::Update,
                                 .from_version = std::string(kUnknownVersion)};
    }
    // Same version as last time: nothing to record. Otherwise, say last_version 1.4.0 and current
    // 1.5.0, an update from 1.4.0.
    if (*settings.last_version == current_version) {
        return std::nullopt;
    }
    return InstallationEvent{.type = TelemetryEventType::Update,
                             .from_version = settings.last_version};
}

std::optional<std::string> os_release_value(std::string_view text, std::string_view key) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        const auto equals = line.find('=');
        // Checked after trimming, so an indented comment line is skipped too. The key must touch
        // the equals sign: in KEY = v the key is "KEY ". The first matching line wins.
        if (line.starts_with('#') || equals == std::string_view::npos) {
            continue;
        }
        if (line.substr(0, equals) == key) {
            return unquote(line.substr(equals + 1));
        }
    }
    return std::nullopt;
}

std::string render_version(std::string_view version_id) {
    std::uint32_t parts[3] = {0, 0, 0};
    std::size_t count = 0;
    std::string_view rest = version_id;
    for (;;) {
        const auto dot = rest.find('.');
        const std::string_view part = rest.substr(0, dot);
        // A fourth part, an empty part (as in 1..2 or an empty text) or any non-digit hands back
        // the text unchanged, so 22.04-lts stays as it is.
        if (count == 3 || part.empty() || part.find_first_not_of("0123456789") != part.npos) {
            return std::string(version_id);
        }
        // A part too large for 32 bits fails here and also keeps the text unchanged.
        const auto [end, error] =
            std::from_chars(part.data(), part.data() + part.size(), parts[count]);
        if (error != std::errc{} || end != part.data() + part.size()) {
            return std::string(version_id);
        }
        ++count;
        if (dot == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(dot + 1);
    }
    // Missing parts are zero and leading zeros are lost: 12 becomes 12.0.0, 22.04 becomes 22.4.0.
    return fmt::format("{}.{}.{}", parts[0], parts[1], parts[2]);
}

std::string os_version_text(const std::vector<std::filesystem::path>& os_release_files) {
    for (const auto& file : os_release_files) {
        auto text = read_file(file, kMaxOsReleaseBytes);
        if (!text) {
            continue;
        }
        // The first readable file is the system's answer, even when it names no version.
        return render_version(os_release_value(*text, "VERSION_ID").value_or(""));
    }
    return {};
}

void start_telemetry(const TelemetryStartup& startup) {
    const settings::Settings before = settings::load_settings();
    const auto event = decide_installation_event(before, startup.app_version);
    // Taken from the settings read before the update, so an existing id is kept across starts and
    // only a missing one is generated.
    const std::string install_id = before.install_id ? *before.install_id : new_uuid_v4();
    settings::update_settings([&](settings::Settings& s) {
        s.install_id = install_id;
        s.last_version = startup.app_version;
    });

    set_telemetry_context(TelemetryContext{
        .base_url = startup.base_url,
        .install_id = install_id,
        .app_version = startup.app_version,
        .os_version = context_os_version(os_version_text(startup.os_release_files)),
    });
    install_crash_hook();

    auto [sender, receiver] = make_wake_channel();
    // When a sender is already installed, this one is refused, the receiver is dropped and no
    // second worker starts.
    if (install_wake_sender(std::move(sender))) {
        start_delivery_worker(std::move(receiver), startup.delivery);
    }

    if (!event) {
        return;
    }
    if (event->type == TelemetryEventType::Install) {
        record_event(TelemetryEventType::Install, std::nullopt, std::nullopt, nullptr);
    } else {
        record_event(TelemetryEventType::Update, std::nullopt, std::nullopt,
                     nlohmann::json{{"fromVersion",
                                     event->from_version.value_or(std::string(kUnknownVersion))}});
    }
}

void start_telemetry(std::string base_url, std::string app_version) {
    start_telemetry(
        TelemetryStartup{.base_url = std::move(base_url), .app_version = std::move(app_version)});
}

}  // namespace drukvink::telemetry
