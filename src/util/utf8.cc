/*
 * UTF-8 helpers. sequence_length checks one sequence against the well-formed byte ranges, and both
 * is_valid and sanitize walk a byte string with it; sanitize emits U+FFFD for each maximal
 * ill-formed subpart. The other functions assume well-formed input and decode lead bytes without
 * checking them. length and prefix count non-continuation bytes, decode and encode convert between
 * UTF-8 and scalar values, and collapse_white_space works through decode and encode.
 */
#include "util/utf8.h"

#include <cstdint>

namespace drukvink::utf8 {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence that starts at `pos`, or 0 together with the length of
// the maximal ill-formed subpart in `bad` when there is none.
std::size_t sequence_length(std::string_view s, std::size_t pos, std::size_t& bad) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    const std::uint8_t lead = byte(pos);
    // bad starts at 1 and grows with each accepted continuation byte, so on failure it counts the
    // lead byte plus the bytes that still fitted.
    bad = 1;
    if (lead < 0x80) {
        return 1;
    }
    std::size_t need = 0;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    // C0 and C1 could only start overlong forms, and F5 to FF nothing valid. These leads, like
    // stray continuation bytes, fall to the final else and count as one bad byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        // E0 rules out overlong three-byte forms (second byte at least A0), and ED rules out
        // surrogates (second byte at most 9F). E0 80 and ED A0 therefore both fail with bad = 1.
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        // F0 rules out overlong four-byte forms, and F4 caps the value at U+10FFFF.
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // Only the second byte has a narrowed range; the rest are plain continuation bytes.
    for (std::size_t i = 1; i <= need; ++i) {
        // A sequence cut off by the end of input is ill-formed: E2 82 at the end gives 0 with bad
        // = 2, so sanitize replaces both bytes with a single U+FFFD.
        if (pos + i >= s.size()) {
            return 0;
        }
        const std::uint8_t b = byte(pos + i);
        const std::uint8_t min = i == 1 ? lo : 0x80;
        const std::uint8_t max = i == 1 ? hi : 0xBF;
        if (b < min || b > max) {
            return 0;
        }
        bad = i + 1;
    }
    return need + 1;
}

}  // namespace

bool is_valid(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t bad = 0;
        const std::size_t n = sequence_length(bytes, pos, bad);
        if (n == 0) {
            return false;
        }
        pos += n;
    }
    return true;
}

std::string sanitize(std::string_view bytes) {
    std::string out;
    // The reserve is only an estimate: each replaced byte can grow to three output bytes.
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t bad = 0;
        const std::size_t n = sequence_length(bytes, pos, bad);
        if (n == 0) {
            out += kReplacement;
            // bad is at least 1, so the loop always advances.
            pos += bad;
        } else {
            out.append(bytes.substr(pos, n));
            pos += n;
        }
    }
    return out;
}

std::size_t length(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) {
        // Every byte but a continuation byte starts a scalar value.
        if ((static_cast<std::uint8_t>(c) & 0xC0) != 0x80) {
            ++count;
        }
    }
    return count;
}

// Returns at the lead byte of scalar number count + 1. For "aéb" (61 C3 A9 62) with count 2 the
// cut falls at byte 3, giving "aé"; count 0 gives an empty view.
std::string_view prefix(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<std::uint8_t>(text[i]) & 0xC0) != 0x80) {
            if (seen == count) {
                return text.substr(0, i);
            }
            ++seen;
        }
    }
    return text;
}

std::u32string decode(std::string_view text) {
    std::u32string out;
    // There is at most one scalar per byte, so this reserve is enough.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<std::uint8_t>(text[i]);
        // The length comes from the lead byte alone, relying on the input being well-formed.
        const std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t c = n == 1   ? lead
                     : n == 2 ? (lead & 0x1F)
                     : n == 3 ? (lead & 0x0F)
                              : (lead & 0x07);
        for (std::size_t k = 1; k < n && i + k < text.size(); ++k) {
            c = (c << 6) | (static_cast<std::uint8_t>(text[i + k]) & 0x3F);
        }
        out.push_back(c);
        i += n;
    }
    return out;
}

std::string encode(std::u32string_view text) {
    std::string out;
    // Each scalar needs at least one byte, so the output may grow past this reserve.
    out.reserve(text.size());
    for (const char32_t c : text) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            // Example: U+20AC gives E2 82 AC.
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string collapse_white_space(std::string_view text) {
    std::u32string out;
    bool pending_space = false;
    for (const char32_t c : decode(text)) {
        if (is_white_space(c)) {
            // White space before any other character is dropped. Each later run leaves one pending
            // space, which is written only before the next non-space character, so "  a \t b  "
            // becomes "a b".
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) {
            out.push_back(U' ');
            pending_space = false;
        }
        out.push_back(c);
    }
    return encode(out);
}

}  // namespace drukvink::utf8
