/*
 * Tests parse_semver and compare_semver. A table of strictly ordered pairs checks less, greater
 * and equal for each version, covering pre-release identifiers, build metadata and numbers at and
 * past 64 bits. A list of malformed strings checks that each is refused with one message that
 * quotes the input.
 */
#include "lifecycle/semver.h"

#include <gtest/gtest.h>

namespace drukvink::lifecycle {
namespace {

struct Ordered {
    const char* lower;
    const char* higher;
};

// Each pair is strictly ordered; the precedence chain from the semantic-versioning rules is
// in here link by link.
constexpr Ordered kOrdered[] = {
    {"1.0.0", "2.0.0"},
    {"2.0.0", "2.1.0"},
    {"2.1.0", "2.1.1"},
    {"1.9.0", "1.10.0"},
    {"1.0.9", "1.0.10"},
    {"0.9.99", "1.0.0"},
    {"1.0.0-alpha", "1.0.0-alpha.1"},
    {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
    {"1.0.0-alpha.beta", "1.0.0-beta"},
    {"1.0.0-beta", "1.0.0-beta.2"},
    {"1.0.0-beta.2", "1.0.0-beta.11"},
    {"1.0.0-beta.11", "1.0.0-rc.1"},
    {"1.0.0-rc.1", "1.0.0"},
    {"1.0.0", "1.0.1-alpha"},
    {"1.0.0-2", "1.0.0-10"},
    {"1.0.0-9", "1.0.0-a"},
    {"1.0.0-Z", "1.0.0-a"},
    {"1.0.0-rc.1+build.9", "1.0.0+build.1"},
    {"18446744073709551614.0.0", "18446744073709551615.0.0"},
    {"1.0.0-99999999999999999999998", "1.0.0-99999999999999999999999"},
};

TEST(SemVer, OrdersVersionsByPrecedence) {
    for (const auto& [lower, higher] : kOrdered) {
        SCOPED_TRACE(std::string(lower) + " < " + higher);
        const auto a = parse_semver(lower);
        const auto b = parse_semver(higher);
        ASSERT_TRUE(a.has_value()) << a.error();
        ASSERT_TRUE(b.has_value()) << b.error();
        EXPECT_EQ(compare_semver(*a, *b), std::strong_ordering::less);
        EXPECT_EQ(compare_semver(*b, *a), std::strong_ordering::greater);
        EXPECT_EQ(compare_semver(*a, *a), std::strong_ordering::equal);
    }
}

TEST(SemVer, BuildMetadataDoesNotCount) {
    const auto plain = parse_semver("1.2.3");
    const auto built = parse_semver("1.2.3+exp.sha.5114f85");
    const auto other = parse_semver("1.2.3+001");
    ASSERT_TRUE(plain && built && other);
    EXPECT_EQ(compare_semver(*plain, *built), std::strong_ordering::equal);
    EXPECT_EQ(compare_semver(*built, *other), std::strong_ordering::equal);
    // Build identifiers are still split on dots and kept in order, though they never affect
    // ordering.
    EXPECT_EQ(built->build, (std::vector<std::string>{"exp", "sha", "5114f85"}));
}

TEST(SemVer, ReadsEveryPart) {
    // Pre-release text is split only on dots, so "1-x" stays one identifier with its hyphen. The
    // build identifier "007" keeps its leading zero, which a numeric pre-release identifier may
    // not have, as the refusal of "1.2.3-01" shows.
    const auto version = parse_semver("10.20.30-rc.1-x.0+build.007");
    ASSERT_TRUE(version.has_value()) << version.error();
    EXPECT_EQ(version->major, 10u);
    EXPECT_EQ(version->minor, 20u);
    EXPECT_EQ(version->patch, 30u);
    EXPECT_EQ(version->pre_release, (std::vector<std::string>{"rc", "1-x", "0"}));
    EXPECT_EQ(version->build, (std::vector<std::string>{"build", "007"}));
}

TEST(SemVer, RefusesMalformedVersions) {
    for (const char* text : {"",           "1",          "1.2",
                             "1.2.3.4",    "v1.2.3",     " 1.2.3",
                             "1.2.3 ",     "01.2.3",     "1.02.3",
                             "1.2.03",     "1.2.3-",     "1.2.3+",
                             "1.2.3-01",   "1.2.3-a..b", "1.2.3-a_b",
                             "1.2.3+a..b", "1.2.3-ü",    "-1.2.3",
                             "1.-2.3",     "1.2.x",      "18446744073709551616.0.0",
                             "1..3"}) {
        SCOPED_TRACE(text);
        const auto version = parse_semver(text);
        ASSERT_FALSE(version.has_value());
        // Every malformed input gets the same message with the input quoted, including the empty
        // string.
        EXPECT_EQ(version.error(), std::string("ongeldige versie \"") + text + "\"");
    }
}

}  // namespace
}  // namespace drukvink::lifecycle
