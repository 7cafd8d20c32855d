// Any text offered as a release manifest is read without a fault, and what is read agrees
// with itself: the version text is a valid semantic version and each platform's release
// carries that platform's entry.
#include "lifecycle/manifest.h"

#include <compare>
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"

using drukvink::fuzz::fail;
using drukvink::fuzz::require;
namespace lifecycle = drukvink::lifecycle;

// NOLINTNEXTLINE(readability-identifier-naming): the name libFuzzer calls
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto manifest = lifecycle::parse_manifest(drukvink::fuzz::as_text(data, size));
    if (!manifest) {
        require(!manifest.error().empty(), "a refusal says why");
        return 0;
    }
    const auto version = lifecycle::parse_semver(manifest->version);
    if (!version) fail("the manifest's version is a semantic version");
    require(std::is_eq(lifecycle::compare_semver(*version, manifest->semver)),
            "the version read is the version text");
    for (const auto& [name, platform] : manifest->platforms) {
        const auto release = lifecycle::release_for(*manifest, name);
        if (!release) fail("every listed platform has a release");
        require(release->url == platform.url && !release->url.empty() &&
                    release->signature == platform.signature && !release->signature.empty() &&
                    release->version == manifest->version,
                "a release carries its platform's entry");
    }
    const bool listed = manifest->platforms.contains("linux-x86_64");
    require(lifecycle::release_for(*manifest, "linux-x86_64").has_value() == listed,
            "only a listed platform has a release");
    return 0;
}
