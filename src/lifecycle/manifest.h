#pragma once

#include <map>
#include <string>
#include <string_view>

#include "lifecycle/semver.h"
#include "lifecycle/updater.h"
#include "util/result.h"

namespace drukvink::lifecycle {

// Where one platform's artifact is and the minisign signature file that vouches for it.
struct ManifestPlatform {
    std::string url;
    std::string signature;
};

// A release manifest:
// {"version": "1.4.0", "notes": "…", "pub_date": "…",
//  "platforms": {"linux-x86_64": {"url": "https://…", "signature": "<.minisig text>"}}}
struct Manifest {
    std::string version;
    SemVer semver;
    std::string notes;
    std::string pub_date;
    std::map<std::string, ManifestPlatform, std::less<>> platforms;
};

// Reads a manifest; "notes" and "pub_date" may be left out, everything else is required.
[[nodiscard]] Result<Manifest> parse_manifest(std::string_view json_text);

// The release the manifest offers for one platform ("linux-x86_64").
[[nodiscard]] Result<Release> release_for(const Manifest& manifest, std::string_view platform);

}  // namespace drukvink::lifecycle
