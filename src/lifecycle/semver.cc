/*
 * Turns strict semantic-version text into a SemVer and ranks two versions by precedence.
 * parse_semver peels the text from the right: everything after the first '+' becomes build
 * identifiers, then everything after the first '-' in what remains becomes pre-release
 * identifiers, and the rest must be exactly three dot-separated numbers. compare_semver compares
 * the three numbers and then the pre-release identifiers through compare_identifier; build
 * identifiers never reach it.
 */
#include "lifecycle/semver.h"

#include <algorithm>
#include <charconv>
#include <tuple>

#include <fmt/format.h>

namespace drukvink::lifecycle {
namespace {

bool is_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A numeric part: digits only, no leading zero unless it is "0", and within 64 bits.
Result<std::uint64_t> parse_number(std::string_view text, std::string_view whole) {
    // Rejects padded numbers such as "01" while still allowing "0" on its own.
    if (!is_digits(text) || (text.size() > 1 && text.front() == '0')) {
        return failure(fmt::format("ongeldige versie \"{}\"", whole));
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reports result_out_of_range for anything above 2^64-1, so "18446744073709551616"
    // fails here instead of wrapping.
    if (error != std::errc() || end != text.data() + text.size()) {
        return failure(fmt::format("ongeldige versie \"{}\"", whole));
    }
    return value;
}

Result<std::vector<std::string>> parse_identifiers(std::string_view text, bool numeric_strict,
                                                   std::string_view whole) {
    std::vector<std::string> identifiers;
    for (;;) {
        const auto dot = text.find('.');
        const auto identifier = text.substr(0, dot);
        // An empty identifier from a doubled or trailing dot, as in "1.0.0-rc..1" or "1.0.0-rc.",
        // fails here.
        if (identifier.empty() ||
            !std::all_of(identifier.begin(), identifier.end(), is_identifier_char)) {
            return failure(fmt::format("ongeldige versie \"{}\"", whole));
        }
        // Numeric pre-release identifiers take part in ordering, so they may not be padded.
        if (numeric_strict && is_digits(identifier) && identifier.size() > 1 &&
            identifier.front() == '0') {
            return failure(fmt::format("ongeldige versie \"{}\"", whole));
        }
        identifiers.emplace_back(identifier);
        // The last identifier has no dot after it, so text.find('.') returned npos and its substr
        // took the whole remainder.
        if (dot == std::string_view::npos) return identifiers;
        text.remove_prefix(dot + 1);
    }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    const bool a_numeric = is_digits(a);
    const bool b_numeric = is_digits(b);
    if (a_numeric && b_numeric) {
        // Without leading zeros a longer number is a larger one, so no overflow can occur.
        if (a.size() != b.size()) return a.size() <=> b.size();
        // With equal lengths and no leading zeros, comparing the characters gives the numeric
        // order, e.g. "19" < "23".
        return a.compare(b) <=> 0;
    }
    if (a_numeric != b_numeric) {
        return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    return a.compare(b) <=> 0;
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
    SemVer version;
    auto rest = text;
    if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
        auto build = parse_identifiers(rest.substr(plus + 1), false, text);
        if (!build) return failure(std::move(build.error()));
        version.build = std::move(*build);
        rest = rest.substr(0, plus);
    }
    if (const auto minus = rest.find('-'); minus != std::string_view::npos) {
        auto pre_release = parse_identifiers(rest.substr(minus + 1), true, text);
        if (!pre_release) return failure(std::move(pre_release.error()));
        version.pre_release = std::move(*pre_release);
        rest = rest.substr(0, minus);
    }
    std::uint64_t* const parts[] = {&version.major, &version.minor, &version.patch};
    for (std::size_t i = 0; i < std::size(parts); ++i) {
        const auto dot = rest.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) {
            return failure(fmt::format("ongeldige versie \"{}\"", text));
        }
        auto number = parse_number(rest.substr(0, dot), text);
        if (!number) return failure(std::move(number.error()));
        *parts[i] = *number;
        rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    }
    return version;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
    if (const auto order =
            std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch);
        std::is_neq(order)) {
        return order;
    }
    // A version without pre-release identifiers ranks above any of its pre-releases.
    if (a.pre_release.empty() || b.pre_release.empty()) {
        // Comparing the two "empty" flags ranks a release above its pre-release: for 1.0.0 against
        // 1.0.0-rc.1 it is true <=> false, which is greater.
        return a.pre_release.empty() <=> b.pre_release.empty();
    }
    const auto common = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (const auto order = compare_identifier(a.pre_release[i], b.pre_release[i]);
            std::is_neq(order)) {
            return order;
        }
    }
    // When all shared identifiers are equal, the longer list ranks higher, so "alpha" < "alpha.1".
    return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace drukvink::lifecycle
