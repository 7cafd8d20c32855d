// Versions are read without a fault and ordered consistently. The input holds up to three
// version texts, one per line.
#include "lifecycle/semver.h"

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
    for (int i = 0; i < 3 && !text.empty(); ++i) {
        const auto end = text.find('\n');
        if (auto version = lifecycle::parse_semver(text.substr(0, end))) {
            versions.push_back(std::move(*version));
        }
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    for (const auto& a : versions) {
        require(lifecycle::compare_semver(a, a) == 0, "a version equals itself");
        for (const auto& b : versions) {
            const auto ab = lifecycle::compare_semver(a, b);
            require(ab == (0 <=> lifecycle::compare_semver(b, a)), "order is antisymmetric");
            for (const auto& c : versions) {
                if (ab <= 0 && lifecycle::compare_semver(b, c) <= 0) {
                    require(lifecycle::compare_semver(a, c) <= 0, "order is transitive");
                }
            }
        }
    }
    return 0;
}
