/*
 * Turns the JSON text of a release manifest into a Manifest and picks one platform's release out
 * of it. parse_manifest reads the top-level members through text_member, runs the version through
 * parse_semver, and hands each "platforms" entry to parse_platform. Any failure ends the whole
 * parse with a message that names where it happened. release_for then joins the shared version,
 * notes and date with one platform's url and signature to make a Release.
 */
#include "lifecycle/manifest.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace drukvink::lifecycle {
namespace {

using nlohmann::json;

// A member that must be a text; an absent optional member reads as empty.
Result<std::string> text_member(const json& object, const char* name, bool required,
                                std::string_view where) {
    // An absent member and a mistyped one are treated differently: absent is accepted only when
    // not required, but a member that is present and not a string always fails.
    const auto it = object.find(name);
    if (it == object.end()) {
        if (required) return failure(fmt::format("{} mist \"{}\"", where, name));
        return std::string();
    }
    if (!it->is_string()) return failure(fmt::format("{}: \"{}\" is geen tekst", where, name));
    return it->get<std::string>();
}

// Both members are required and must be non-empty strings; the url is checked first, so an entry
// that lacks both reports the url.
Result<ManifestPlatform> parse_platform(const json& entry, std::string_view where) {
    if (!entry.is_object()) return failure(fmt::format("{} is geen object", where));
    auto url = text_member(entry, "url", true, where);
    if (!url) return failure(std::move(url.error()));
    auto signature = text_member(entry, "signature", true, where);
    if (!signature) return failure(std::move(signature.error()));
    if (url->empty()) return failure(fmt::format("{}: \"url\" is leeg", where));
    if (signature->empty()) return failure(fmt::format("{}: \"signature\" is leeg", where));
    return ManifestPlatform{.url = std::move(*url), .signature = std::move(*signature)};
}

}  // namespace

Result<Manifest> parse_manifest(std::string_view json_text) {
    json document;
    try {
        // json::parse throws on malformed text; the exception becomes a failure, so callers only
        // ever see a Result.
        document = json::parse(json_text);
    } catch (const json::exception& error) {
        return failure(fmt::format("update-manifest is geen geldige JSON: {}", error.what()));
    }
    if (!document.is_object()) return failure("update-manifest is geen JSON-object");

    constexpr std::string_view kWhere = "update-manifest";
    Manifest manifest;
    auto version = text_member(document, "version", true, kWhere);
    if (!version) return failure(std::move(version.error()));
    // A version that is a string but not a semantic version fails the manifest here, before any
    // comparison with the running version.
    auto semver = parse_semver(*version);
    if (!semver) return failure(fmt::format("update-manifest: {}", semver.error()));
    auto notes = text_member(document, "notes", false, kWhere);
    if (!notes) return failure(std::move(notes.error()));
    auto pub_date = text_member(document, "pub_date", false, kWhere);
    if (!pub_date) return failure(std::move(pub_date.error()));

    const auto platforms = document.find("platforms");
    if (platforms == document.end() || !platforms->is_object()) {
        return failure("update-manifest mist het object \"platforms\"");
    }
    // Every platform entry is validated, not only the one this machine needs, so one malformed
    // entry for some other platform rejects the whole manifest.
    for (const auto& [name, entry] : platforms->items()) {
        auto platform =
            parse_platform(entry, fmt::format("update-manifest, platform \"{}\"", name));
        if (!platform) return failure(std::move(platform.error()));
        manifest.platforms.emplace(name, std::move(*platform));
    }
    // Members are moved into the manifest only after every check has passed; each early return
    // throws away the partly filled object.
    manifest.version = std::move(*version);
    manifest.semver = std::move(*semver);
    manifest.notes = std::move(*notes);
    manifest.pub_date = std::move(*pub_date);
    return manifest;
}

Result<Release> release_for(const Manifest& manifest, std::string_view platform) {
    // The map's std::less<> comparator lets the lookup take the string_view directly, without
    // building a std::string.
    const auto it = manifest.platforms.find(platform);
    if (it == manifest.platforms.end()) {
        return failure(
            fmt::format("update-manifest heeft geen release voor platform \"{}\"", platform));
    }
    return Release{
        .version = manifest.version,
        .notes = manifest.notes,
        .pub_date = manifest.pub_date,
        .url = it->second.url,
        .signature = it->second.signature,
    };
}

}  // namespace drukvink::lifecycle
