#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace drukvink::lifecycle {

// A semantic version (major.minor.patch, optional pre-release and build parts).
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    // Dot-separated identifiers after "-"; empty for a release version.
    std::vector<std::string> pre_release;
    // Dot-separated identifiers after "+"; they never take part in ordering.
    std::vector<std::string> build;
};

// Reads a version in the strict form: no leading "v", no leading zeros in numbers, no empty
// identifiers.
[[nodiscard]] Result<SemVer> parse_semver(std::string_view text);

// Precedence: numbers first, then a pre-release sorts before its release, identifiers compared
// one by one (numeric ones as numbers and below alphanumeric ones). Build parts are ignored, so
// "equivalent" means equal precedence.
[[nodiscard]] std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

}  // namespace drukvink::lifecycle
