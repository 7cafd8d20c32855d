/*
 * Checks minisign verification against files made by the real tool through MinisignKeyPair.
 * parse_public_key_base64 reads the base64 of a whole public key file. parse_signature reads the
 * signature file, and verify_signature checks both the message and the trusted comment. The
 * helpers decode, edit and re-encode single lines, so each tampering case alters one field of a
 * genuine signature and expects its own Dutch error.
 */
#include "lifecycle/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "support/minisign_tool.h"
#include "support/sandbox.h"

namespace drukvink::lifecycle {
namespace {

using test_support::MinisignKeyPair;
using test_support::Sandbox;

// Byte i is (7i + i/256) mod 256. Because 7 is odd, each run of 256 bytes holds all 256 values, in
// an order that shifts per block. For example, i=1 gives 7, and i=256 gives 1793 & 0xff = 1.
std::string every_byte_value(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
    return bytes;
}

std::string base64(std::string_view bytes) {
    // The encoded length counts the terminating NUL that sodium_bin2base64 writes, which is why
    // one character is cut off afterwards.
    std::string encoded(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL),
                        '\0');
    ::sodium_bin2base64(encoded.data(), encoded.size(),
                        reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                        sodium_base64_VARIANT_ORIGINAL);
    encoded.resize(encoded.size() - 1);
    return encoded;
}

// The decoded size never exceeds the text's size, so that buffer is enough; the real length comes
// back in length.
std::string unbase64(std::string_view text) {
    std::string bytes(text.size(), '\0');
    std::size_t length = 0;
    // With no characters to ignore, any whitespace is an error. Bad test data then throws instead
    // of quietly decoding to less.
    if (::sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(),
                            text.data(), text.size(), nullptr, &length, nullptr,
                            sodium_base64_VARIANT_ORIGINAL) != 0) {
        throw std::runtime_error("bad base64 in test data");
    }
    bytes.resize(length);
    return bytes;
}

// Line `index` (0-based) of a text, and the text with that line replaced.
std::string line_of(const std::string& text, int index) {
    std::size_t start = 0;
    for (int i = 0; i < index; ++i)
        start = text.find('\n', start) + 1;
    return text.substr(start, text.find('\n', start) - start);
}
std::string with_line(const std::string& text, int index, const std::string& line) {
    std::size_t start = 0;
    for (int i = 0; i < index; ++i)
        start = text.find('\n', start) + 1;
    // The rest is taken from the old line's newline, so the replacement keeps its line break.
    return text.substr(0, start) + line + text.substr(text.find('\n', start));
}

// Puts \r before every \n: "a\nb\n" becomes "a\r\nb\r\n".
std::string with_crlf(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Members are public so the tampering table's functions can reach the keys.
class Minisign : public ::testing::Test {
public:
    // Two key pairs in separate sandbox directories. other_keys makes valid signatures from the
    // wrong key.
    Minisign() : keys(sandbox / "keys"), other_keys(sandbox / "other") {}

    // Parses the key and the signature text, then verifies. Key errors get the prefix "key: ", so
    // they cannot pass for a signature error in the tamper table.
    [[nodiscard]] Result<void> verify(std::string_view message, const std::string& signature_text) {
        const auto key = parse_public_key_base64(keys.public_key_base64());
        if (!key) return failure("key: " + key.error());
        const auto signature = parse_signature(signature_text);
        if (!signature) return failure(signature.error());
        return verify_signature(*key, message, *signature);
    }

    Sandbox sandbox;
    MinisignKeyPair keys;
    MinisignKeyPair other_keys;
    // 3,145,745 bytes of every_byte_value.
    const std::string payload = every_byte_value(3 * 1024 * 1024 + 17);
};

TEST_F(Minisign, AcceptsWhatTheToolSigned) {
    const auto signature_text = keys.sign(payload, "timestamp:1 file:drukvink-2.0.0");
    const auto accepted = verify(payload, signature_text);
    EXPECT_TRUE(accepted.has_value()) << accepted.error();

    const auto signature = parse_signature(signature_text);
    ASSERT_TRUE(signature.has_value());
    EXPECT_EQ(signature->trusted_comment, "timestamp:1 file:drukvink-2.0.0");

    // Line endings and a missing final line feed do not change what was signed.
    EXPECT_TRUE(verify(payload, with_crlf(signature_text)).has_value());
    // Cutting the last character removes the final line feed.
    EXPECT_TRUE(verify(payload, signature_text.substr(0, signature_text.size() - 1)).has_value());
    // An empty message signs and verifies too.
    EXPECT_TRUE(verify("", keys.sign("")).has_value());
}

struct Tampering {
    const char* what;
    // Changes the message or the signature text (or both) before verification.
    std::function<void(const Minisign&, std::string& message, std::string& signature)> change;
    // Another key's id differs for every key pair, so for this case only the message's start is
    // checked.
    const char* error;  // empty: the key-id message, which names both ids
};

TEST_F(Minisign, RefusesEveryTampering) {
    // The decoded key line holds two algorithm bytes and then the 8-byte key id. The impostor case
    // below copies these into the other key's signature.
    const std::string key_id = unbase64(line_of(keys.public_key_file(), 1)).substr(2, 8);
    const Tampering cases[] = {
        {"a flipped payload byte",
         [](const Minisign&, std::string& message, std::string&) { message[123457] ^= 0x01; },
         "handtekening klopt niet"},
        {"a byte more",
         [](const Minisign&, std::string& message, std::string&) { message += '\0'; },
         "handtekening klopt niet"},
        {"an edited trusted comment",
         [](const Minisign&, std::string&, std::string& signature) {
             signature = with_line(signature, 2, "trusted comment: timestamp:1 file:evil");
         },
         "handtekening over het vertrouwde commentaar klopt niet"},
        {"another key",
         [](const Minisign& test, std::string& message, std::string& signature) {
             // A genuine signature from the other key. Its key id does not match ours, so the
             // error names both ids.
             signature = test.other_keys.sign(message);
         },
         ""},
        {"another key posing under our key id",
         [&key_id](const Minisign& test, std::string& message, std::string& signature) {
             // Copies our key id into the other key's decoded signature line. The id check then
             // passes, and the failure has to come from the signature itself.
             signature = test.other_keys.sign(message);
             auto line = unbase64(line_of(signature, 1));
             line.replace(2, 8, key_id);
             signature = with_line(signature, 1, base64(line));
         },
         "handtekening klopt niet"},
        {"a legacy signature",
         [](const Minisign& test, std::string& message, std::string& signature) {
             // The third argument asks the tool for a signature without prehash, which is refused
             // for its kind alone.
             signature = test.keys.sign(message, "legacy", true);
         },
         "verouderde minisign-handtekening (zonder prehash) geweigerd"},
        {"a signature file cut in half",
         [](const Minisign&, std::string&, std::string& signature) {
             // Half the text leaves too few lines to be a signature file.
             signature.resize(signature.size() / 2);
         },
         "handtekening is geen minisign-handtekeningbestand"},
        {"a global signature cut short",
         [](const Minisign&, std::string&, std::string& signature) {
             // Cutting 10 characters shortens the last line, the global signature, while the file
             // keeps its shape.
             signature.resize(signature.size() - 10);
         },
         "globale handtekening is geen minisign-handtekening"},
        {"a signature line that is not base64",
         [](const Minisign&, std::string&, std::string& signature) {
             // The first four characters become "RUS!"; '!' is not a base64 character.
             signature = with_line(signature, 1, "RUS!" + line_of(signature, 1).substr(4));
         },
         "handtekeningregel is geen minisign-handtekening"},
        {"an empty signature",
         [](const Minisign&, std::string&, std::string& signature) { signature.clear(); },
         "handtekening is geen minisign-handtekeningbestand"},
        {"a fifth line",
         [](const Minisign&, std::string&, std::string& signature) { signature += "extra\n"; },
         "handtekening is geen minisign-handtekeningbestand"},
    };
    // One genuine signature is shared, and each case edits fresh copies of it and of the payload.
    const auto genuine = keys.sign(payload);
    for (const auto& tampering : cases) {
        SCOPED_TRACE(tampering.what);
        std::string message = payload;
        std::string signature = genuine;
        tampering.change(*this, message, signature);
        const auto verified = verify(message, signature);
        ASSERT_FALSE(verified.has_value());
        if (*tampering.error != '\0') {
            EXPECT_EQ(verified.error(), tampering.error);
        } else {
            EXPECT_TRUE(verified.error().starts_with("handtekening is gemaakt met sleutel "))
                << verified.error();
        }
    }
}

TEST_F(Minisign, ReadsTheConfiguredKeyForm) {
    const auto encoded = keys.public_key_base64();
    // The whole public key file, base64-encoded; the file's comment names the key id without
    // leading zeros, so its length varies a little from key to key.
    EXPECT_EQ(encoded.size(), 4 * ((keys.public_key_file().size() + 2) / 3));
    const auto key = parse_public_key_base64(encoded);
    ASSERT_TRUE(key.has_value()) << key.error();
    // The comment line names the key id in hex, without leading zeros.
    std::string id = key_id_text(key->key_id);
    // Leading zeros are dropped but at least one character is kept. "00ab" becomes "ab", and
    // "0000" keeps its last "0" because the min picks size-1 = 3.
    id.erase(0, std::min(id.find_first_not_of('0'), id.size() - 1));
    EXPECT_EQ("untrusted comment: minisign public key " + id, line_of(keys.public_key_file(), 0));
}

TEST_F(Minisign, RefusesMalformedKeys) {
    const auto file = keys.public_key_file();
    // The tool writes the key id without leading zeros, so the file's length varies by key.
    const std::string whole = keys.public_key_base64();
    // Changing the second algorithm byte gives a well-formed key line with an algorithm the parser
    // does not know.
    auto key_line = unbase64(line_of(file, 1));
    key_line[1] = 'D';
    const struct {
        std::string base64_text;
        const char* error;
    } cases[] = {
        {"not base64 at all!", "publieke sleutel is geen geldige base64"},
        {whole.substr(0, whole.size() - 1), "publieke sleutel is geen geldige base64"},
        {base64(line_of(file, 1)), "publieke sleutel is geen minisign-sleutelbestand"},
        {base64(with_line(file, 1, line_of(file, 1).substr(4))),
         "sleutelregel is geen minisign-sleutel"},
        {base64(with_line(file, 1, base64(key_line))),
         "publieke sleutel gebruikt een onbekend algoritme"},
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        const auto key = parse_public_key_base64(text);
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(key.error(), error);
    }
}

}  // namespace
}  // namespace drukvink::lifecycle
