#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace drukvink::utf8 {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing past
// U+10FFFF).
[[nodiscard]] bool is_valid(std::string_view bytes);

// The bytes as UTF-8 text, each ill-formed sequence replaced by U+FFFD (one per maximal
// ill-formed subpart, as the Unicode standard recommends).
[[nodiscard]] std::string sanitize(std::string_view bytes);

// The number of Unicode scalar values in well-formed UTF-8 text.
[[nodiscard]] std::size_t length(std::string_view text);

// The first `count` scalar values of well-formed UTF-8 text (all of it when shorter).
[[nodiscard]] std::string_view prefix(std::string_view text, std::size_t count);

// The scalar values of well-formed UTF-8 text.
[[nodiscard]] std::u32string decode(std::string_view text);

// UTF-8 for scalar values.
[[nodiscard]] std::string encode(std::u32string_view text);

// Whether the scalar value has the Unicode White_Space property.
[[nodiscard]] bool is_white_space(char32_t c);

// Splits well-formed UTF-8 text at runs of Unicode white space and joins the pieces with single
// spaces, so leading and trailing white space vanish.
[[nodiscard]] std::string collapse_white_space(std::string_view text);

}  // namespace drukvink::utf8
