/*
 * Checks the UTF-8 helpers: validation, replacing ill-formed input with U+FFFD, and counting and
 * cutting by scalar value rather than by byte.
 */
#include "util/utf8.h"

#include <gtest/gtest.h>

namespace drukvink::utf8 {
namespace {

// Each maximal ill-formed subpart becomes one U+FFFD. Overlong, surrogate and out-of-range
// sequences start no valid sequence, so every byte is replaced on its own. A truncated but
// well-begun sequence yields one replacement, and an embedded NUL is valid.
TEST(Utf8, ValidatesAndReplacesEachMaximalIllFormedSubpart) {
    struct Case {
        std::string input;
        bool valid;
        std::string sanitized;
    };
    // U+FFFD encoded as UTF-8.
    const std::string r = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"plain", true, "plain"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x96\xA8", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x96\xA8"},
        {"a\xFF"
         "b",
         false, "a" + r + "b"},
        {"\xC0\xAF", false, r + r},                  // overlong
        {"\xED\xA0\x80", false, r + r + r},          // surrogate
        {"\xF4\x90\x80\x80", false, r + r + r + r},  // past U+10FFFF
        {"\xE2\x82", false, r},                      // truncated: one replacement
        {"\xF0\x9F\x96"
         "x",
         false, r + "x"},
        {std::string("\0", 1), true, std::string("\0", 1)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_valid(c.input), c.valid) << c.input;
        EXPECT_EQ(sanitize(c.input), c.sanitized) << c.input;
    }
}

// The text is 1 + 2 + 4 + 1 = 8 bytes but 4 scalar values; prefix counts scalar values and returns
// the whole text when asked for more than there are.
TEST(Utf8, CountsAndCutsScalarValuesNotBytes) {
    const std::string text = "a\xC3\xA9\xF0\x9F\x96\xA8z";  // a é 🖨 z
    EXPECT_EQ(length(text), 4u);
    EXPECT_EQ(prefix(text, 0), "");
    EXPECT_EQ(prefix(text, 2), "a\xC3\xA9");
    EXPECT_EQ(prefix(text, 3), "a\xC3\xA9\xF0\x9F\x96\xA8");
    EXPECT_EQ(prefix(text, 10), text);
}

}  // namespace
}  // namespace drukvink::utf8
