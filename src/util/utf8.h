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

}  // namespace drukvink::utf8
