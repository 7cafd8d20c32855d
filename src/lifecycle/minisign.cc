/*
 * Reads minisign public-key and signature files and checks a signature against a message with
 * libsodium. Both parsers split the text into lines, check the comment prefixes, and decode the
 * base64 lines strictly. They then check the two-byte algorithm tag and copy the fixed-size fields
 * out by offset. verify_signature needs a key and a signature parsed this way: it compares key
 * ids, checks the Ed25519 signature over the message's BLAKE2b-512 hash, and then checks the
 * global signature over the signature bytes plus the trusted comment. Each public entry point
 * starts libsodium first.
 */
#include "lifecycle/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace drukvink::lifecycle {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kKeyAlgorithm = "Ed";
constexpr std::string_view kPrehashedAlgorithm = "ED";
constexpr std::string_view kLegacyAlgorithm = "Ed";
// A signature file is four short lines; anything much larger is not one.
constexpr std::size_t kMaxSignatureFileBytes = 8192;

// sodium_init returns 0 on first start and 1 when libsodium is already running; only a negative
// result is a failure, so calling this from each entry point is harmless.
Result<void> ensure_sodium() {
    if (::sodium_init() < 0) return failure("libsodium kon niet starten");
    return {};
}

// Strict standard base64: every character must belong to the encoding, padding included.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    // Three bytes per four characters plus slack covers any valid input; a 56-character key line
    // fits a 45-byte buffer and decodes to 42 bytes.
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // The null ignore set rejects spaces and line breaks inside the text, and requiring end to
    // reach the end of the text also rejects trailing characters the decoder stopped at.
    if (::sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                            &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    bytes.resize(length);
    return bytes;
}

// Splits text into lines at line feeds, dropping a carriage return before each; a final line
// feed does not start another line.
std::vector<std::string_view> split_lines(std::string_view text) {
    // For example "a\r\nb\n" gives "a" and "b"; empty text gives no lines at all.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto feed = text.find('\n');
        auto line = text.substr(0, feed);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (feed == std::string_view::npos) break;
        text.remove_prefix(feed + 1);
    }
    return lines;
}

// True when every line after the first `used` ones is empty.
bool only_blank_after(const std::vector<std::string_view>& lines, std::size_t used) {
    // min keeps the start iterator in range when there are fewer lines than used, so a short file
    // counts as having nothing after.
    return std::all_of(lines.begin() + static_cast<std::ptrdiff_t>(std::min(used, lines.size())),
                       lines.end(), [](std::string_view line) { return line.empty(); });
}

template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& to, const std::vector<std::uint8_t>& from,
                std::size_t offset) {
    // No bounds check: callers must have confirmed that from holds at least offset + N bytes, as
    // the exact length checks before each call do.
    std::memcpy(to.data(), from.data() + offset, N);
}

}  // namespace

// The id is printed from its last byte to its first, so bytes 01 02 … 08 print as
// "0807060504030201".
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
    std::string text;
    for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) {
        text += fmt::format("{:02X}", *it);
    }
    return text;
}

Result<MinisignPublicKey> parse_public_key_base64(std::string_view base64_text) {
    if (auto ready = ensure_sodium(); !ready) return failure(std::move(ready.error()));
    const auto decoded = decode_base64(base64_text);
    if (!decoded) return failure("publieke sleutel is geen geldige base64");
    // The decoded bytes are the text of a whole key file, so they go through the same line parsing
    // as a key file read from disk.
    return parse_public_key_file(
        std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()));
}

Result<MinisignPublicKey> parse_public_key_file(std::string_view text) {
    if (auto ready = ensure_sodium(); !ready) return failure(std::move(ready.error()));
    const auto lines = split_lines(text);
    if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix) ||
        !only_blank_after(lines, 2)) {
        return failure("publieke sleutel is geen minisign-sleutelbestand");
    }
    const auto decoded = decode_base64(lines[1]);
    // A key line decodes to a two-byte algorithm tag, an eight-byte key id and a 32-byte key,
    // which the copies below take at offsets 2 and 10.
    constexpr std::size_t kLength = 2 + 8 + 32;
    if (!decoded || decoded->size() != kLength) {
        return failure("sleutelregel is geen minisign-sleutel");
    }
    if (std::string_view(reinterpret_cast<const char*>(decoded->data()), 2) != kKeyAlgorithm) {
        return failure("publieke sleutel gebruikt een onbekend algoritme");
    }
    MinisignPublicKey key;
    copy_bytes(key.key_id, *decoded, 2);
    copy_bytes(key.key, *decoded, 10);
    return key;
}

Result<MinisignSignature> parse_signature(std::string_view text) {
    if (auto ready = ensure_sodium(); !ready) return failure(std::move(ready.error()));
    // The size cap is checked before splitting, so oversized input is refused without building its
    // line list.
    if (text.size() > kMaxSignatureFileBytes) return failure("handtekeningbestand is te groot");
    const auto lines = split_lines(text);
    // The four lines must be the untrusted comment, the signature, the trusted comment and the
    // global signature, in that order; only blank lines may follow.
    if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) ||
        !lines[2].starts_with(kTrustedPrefix) || !only_blank_after(lines, 4)) {
        return failure("handtekening is geen minisign-handtekeningbestand");
    }
    const auto signature_line = decode_base64(lines[1]);
    // A signature line decodes to a two-byte tag, an eight-byte key id and a 64-byte signature,
    // which is 100 base64 characters.
    constexpr std::size_t kLength = 2 + 8 + 64;
    if (!signature_line || signature_line->size() != kLength) {
        return failure("handtekeningregel is geen minisign-handtekening");
    }
    const std::string_view algorithm(reinterpret_cast<const char*>(signature_line->data()), 2);
    // The legacy tag is tested first so that it gets its own refusal message instead of the
    // generic unknown-algorithm one.
    if (algorithm == kLegacyAlgorithm) {
        return failure("verouderde minisign-handtekening (zonder prehash) geweigerd");
    }
    if (algorithm != kPrehashedAlgorithm) {
        return failure("handtekening gebruikt een onbekend algoritme");
    }
    const auto global = decode_base64(lines[3]);
    if (!global || global->size() != 64) {
        return failure("globale handtekening is geen minisign-handtekening");
    }
    MinisignSignature signature;
    copy_bytes(signature.key_id, *signature_line, 2);
    copy_bytes(signature.signature, *signature_line, 10);
    // The trusted comment is stored without its prefix, because the global signature covers only
    // the text after it.
    signature.trusted_comment = lines[2].substr(kTrustedPrefix.size());
    copy_bytes(signature.global_signature, *global, 0);
    return signature;
}

Result<void> verify_signature(const MinisignPublicKey& key, std::string_view message,
                              const MinisignSignature& signature) {
    if (auto ready = ensure_sodium(); !ready) return failure(std::move(ready.error()));
    // A different key id fails before any cryptography runs, and the message names both ids in
    // minisign's notation.
    if (signature.key_id != key.key_id) {
        return failure(
            fmt::format("handtekening is gemaakt met sleutel {}, niet met de releasesleutel {}",
                        key_id_text(signature.key_id), key_id_text(key.key_id)));
    }
    // The prehashed form signs the 64-byte BLAKE2b hash of the message rather than the message
    // itself; the static_assert ties the buffer size to that length.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    static_assert(crypto_generichash_BYTES_MAX == 64);
    ::crypto_generichash(digest.data(), digest.size(),
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         nullptr, 0);
    if (::crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(),
                                      key.key.data()) != 0) {
        return failure("handtekening klopt niet");
    }
    // The trusted comment is only trustworthy when it is signed together with the signature.
    std::string global_message(signature.signature.begin(), signature.signature.end());
    // The global message is the 64 signature bytes followed directly by the comment text, with no
    // separator in between.
    global_message += signature.trusted_comment;
    if (::crypto_sign_verify_detached(signature.global_signature.data(),
                                      reinterpret_cast<const unsigned char*>(global_message.data()),
                                      global_message.size(), key.key.data()) != 0) {
        return failure("handtekening over het vertrouwde commentaar klopt niet");
    }
    return {};
}

}  // namespace drukvink::lifecycle
