// Versions are read without a fault and ordered consistently. The input holds up to three
// version texts, one per line.
#include "lifecycle/semver.h"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "fuzz_support.h"

using drukvink::fuzz::require;
namespace lifecycle = drukvink::lifecycle;

// NOLINTNEXTLINE(readability-identifier-naming): the name libFuzzer calls
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto text = drukvink::fuzz::as_text(data, size);
    std::vector<lifecycle::SemVer> versions;
    // At most three lines are read and later ones are ignored; a line that does not parse is
    // skipped, so zero to three versions are compared.
    for (int i = 0; i < 3 && !text.empty(); ++i) {
        const auto end = text.find('\n');
        if (auto version = lifecycle::parse_semver(text.substr(0, end))) {
            versions.push_back(std::move(*version));
        }
        // With no newline left, `end` is npos, so the whole rest was parsed and is now removed,
        // ending the loop; for "1.0.0\n2.0.0" the two passes read "1.0.0" then "2.0.0".
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    for (const auto& a : versions) {
        require(std::is_eq(lifecycle::compare_semver(a, a)), "a version equals itself");
        for (const auto& b : versions) {
            const auto ab = lifecycle::compare_semver(a, b);
            const auto ba = lifecycle::compare_semver(b, a);
            require(std::is_lt(ab) == std::is_gt(ba) && std::is_eq(ab) == std::is_eq(ba),
                    "order is antisymmetric");
            // Every ordered triple is tried, repeats included, so three versions give 27
            // transitivity checks.
            for (const auto& c : versions) {
                if (std::is_lteq(ab) && std::is_lteq(lifecycle::compare_semver(b, c))) {
                    require(std::is_lteq(lifecycle::compare_semver(a, c)), "order is transitive");
                }
            }
        }
    }
    return 0;
}
