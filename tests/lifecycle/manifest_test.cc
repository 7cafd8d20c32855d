/*
 * Checks reading the update manifest. parse_manifest turns JSON into a manifest holding the
 * version string and its parsed semver, optional notes and date, and a platforms object.
 * release_for then takes one platform's url and signature together with the top-level fields. Each
 * kind of bad input is refused with its own Dutch message, and the tests compare those messages
 * exactly.
 */
#include "lifecycle/manifest.h"

#include <gtest/gtest.h>

namespace drukvink::lifecycle {
namespace {

// Two platforms with different urls and signatures, so the values returned prove release_for
// picked by key.
constexpr const char* kManifest = R"({
  "version": "1.4.0-rc.2",
  "notes": "Kleine verbeteringen",
  "pub_date": "2026-03-01T12:00:00Z",
  "platforms": {
    "linux-x86_64": {"url": "https://releases.example/drukvink-1.4.0", "signature": "sig x86"},
    "linux-aarch64": {"url": "https://releases.example/drukvink-1.4.0-arm", "signature": "sig arm"}
  }
})";

TEST(Manifest, PicksThePlatformsRelease) {
    const auto manifest = parse_manifest(kManifest);
    ASSERT_TRUE(manifest.has_value()) << manifest.error();
    // The pre-release part is split on dots: "rc.2" becomes {"rc", "2"}.
    EXPECT_EQ(manifest->semver.pre_release, (std::vector<std::string>{"rc", "2"}));
    const auto release = release_for(*manifest, "linux-x86_64");
    ASSERT_TRUE(release.has_value()) << release.error();
    EXPECT_EQ(release->version, "1.4.0-rc.2");
    EXPECT_EQ(release->notes, "Kleine verbeteringen");
    EXPECT_EQ(release->pub_date, "2026-03-01T12:00:00Z");
    EXPECT_EQ(release->url, "https://releases.example/drukvink-1.4.0");
    EXPECT_EQ(release->signature, "sig x86");

    // A platform that is not listed gives an error naming it, not an empty release.
    const auto missing = release_for(*manifest, "windows-x86_64");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(),
              "update-manifest heeft geen release voor platform \"windows-x86_64\"");
}

TEST(Manifest, NotesAndDateMayBeLeftOut) {
    // Only the version and one platform are given. The missing notes and pub_date come back as
    // empty strings.
    const auto manifest = parse_manifest(
        R"({"version": "2.0.0", "platforms": {"linux-x86_64": {"url": "u", "signature": "s"}}})");
    ASSERT_TRUE(manifest.has_value()) << manifest.error();
    EXPECT_EQ(manifest->notes, "");
    EXPECT_EQ(manifest->pub_date, "");
}

struct Broken {
    const char* json;
    const char* error;
};

// Each entry breaks one rule. A non-object root, a non-string version, "2.0" lacking a patch part
// and an array as platforms are all refused. notes set to null is refused rather than read as left
// out, and an empty url is refused as well.
constexpr Broken kBroken[] = {
    {R"(["version", "2.0.0"])", "update-manifest is geen JSON-object"},
    {R"({"platforms": {}})", "update-manifest mist \"version\""},
    {R"({"version": 2, "platforms": {}})", "update-manifest: \"version\" is geen tekst"},
    {R"({"version": "2.0", "platforms": {}})", "update-manifest: ongeldige versie \"2.0\""},
    {R"({"version": "2.0.0"})", "update-manifest mist het object \"platforms\""},
    {R"({"version": "2.0.0", "platforms": []})", "update-manifest mist het object \"platforms\""},
    {R"({"version": "2.0.0", "notes": null, "platforms": {}})",
     "update-manifest: \"notes\" is geen tekst"},
    {R"({"version": "2.0.0", "platforms": {"linux-x86_64": "https://x"}})",
     "update-manifest, platform \"linux-x86_64\" is geen object"},
    {R"({"version": "2.0.0", "platforms": {"linux-x86_64": {"signature": "s"}}})",
     "update-manifest, platform \"linux-x86_64\" mist \"url\""},
    {R"({"version": "2.0.0", "platforms": {"linux-x86_64": {"url": "u", "signature": 7}}})",
     "update-manifest, platform \"linux-x86_64\": \"signature\" is geen tekst"},
    {R"({"version": "2.0.0", "platforms": {"linux-x86_64": {"url": "", "signature": "s"}}})",
     "update-manifest, platform \"linux-x86_64\": \"url\" is leeg"},
};

TEST(Manifest, RefusesMalformedManifestsWithTheirReason) {
    // Each message must match exactly, not just be present.
    for (const auto& [json, error] : kBroken) {
        SCOPED_TRACE(json);
        const auto manifest = parse_manifest(json);
        ASSERT_FALSE(manifest.has_value());
        EXPECT_EQ(manifest.error(), error);
    }
}

TEST(Manifest, GarbageCarriesTheJsonReadersText) {
    // For input that is not JSON, a fixed prefix is followed by the JSON reader's own text, which
    // here contains "parse error".
    const auto manifest = parse_manifest("<html>502 Bad Gateway</html>");
    ASSERT_FALSE(manifest.has_value());
    EXPECT_TRUE(manifest.error().starts_with("update-manifest is geen geldige JSON: "))
        << manifest.error();
    EXPECT_NE(manifest.error().find("parse error"), std::string::npos) << manifest.error();
}

}  // namespace
}  // namespace drukvink::lifecycle
