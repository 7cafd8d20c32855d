#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace drukvink::lifecycle {

// An Ed25519 public key as minisign writes it, with the 8-byte id that names it.
struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// One minisign signature file: the signature over the file's BLAKE2b-512 hash and the global
// signature that binds the trusted comment to it.
struct MinisignSignature {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// Reads a public key given as base64 of the whole public-key file (its comment line and its
// key line), the form in which the release key is configured.
[[nodiscard]] Result<MinisignPublicKey> parse_public_key_base64(std::string_view base64_text);

// Reads the public-key file's text.
[[nodiscard]] Result<MinisignPublicKey> parse_public_key_file(std::string_view text);

// Reads a signature file's text. Only prehashed signatures ("ED") are accepted: the legacy
// form ("Ed") signs the raw file and is refused.
[[nodiscard]] Result<MinisignSignature> parse_signature(std::string_view text);

// Succeeds only when the signature was made by this key over exactly these bytes and its
// trusted comment is the one that was signed.
[[nodiscard]] Result<void> verify_signature(const MinisignPublicKey& key, std::string_view message,
                                            const MinisignSignature& signature);

// The key id as minisign prints it: 16 upper-case hex digits, most significant byte first.
[[nodiscard]] std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

}  // namespace drukvink::lifecycle
