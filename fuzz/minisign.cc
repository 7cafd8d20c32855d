// Any text offered as a minisign signature file or public key is read without a fault, and a
// signature verifies against the release key only when it is the one the key's owner made.
//
// The key and the signature below were made with the minisign tool (0.11):
//   minisign -G -W -p release.pub -s release.key
//   minisign -S -s release.key -m release.bin -t "timestamp:1765584000
//   file:drukvink-1.4.0-linux-x86_64"
// with release.bin holding kMessage. The corpus starts from these files.
#include "lifecycle/minisign.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"

namespace {

using drukvink::fuzz::fail;
using drukvink::fuzz::require;
namespace lifecycle = drukvink::lifecycle;

constexpr std::string_view kPublicKey =
    "untrusted comment: minisign public key 799DB4F78657824B\n"
    "RWRLgleG97SdeamP2EUay+wXAgtZEEe14JP5Hx/lrUscqgMgR/EWHSSH\n";
constexpr std::string_view kMessage = "drukvink 1.4.0 for linux-x86_64\n";
constexpr std::string_view kSignature =
    "untrusted comment: signature from minisign secret key\n"
    "RURLgleG97SdefLb0RpEUdU2M+vRTqH3S0cPkUv9TUpb8yLlklNb3p5lO2+LOrtuigyTnjdmRLKK2kDUz47f87pc6uY4"
    "FsUZBg8=\n"
    "trusted comment: timestamp:1765584000 file:drukvink-1.4.0-linux-x86_64\n"
    "kWoXdTFFW7zXuw8D0gtjubsKPTF9TVglQ7bRzPs7/o4AvlGau3b24HXclOvtN+1jAJLQG5BepTdL2V1PBTGHCw==\n";

struct Genuine {
    lifecycle::MinisignPublicKey key;
    lifecycle::MinisignSignature signature;
};

const Genuine& genuine() {
    static const Genuine made = [] {
        auto key = lifecycle::parse_public_key_file(kPublicKey);
        auto signature = lifecycle::parse_signature(kSignature);
        if (!key || !signature) fail("the tool's own key and signature are read");
        if (!lifecycle::verify_signature(*key, kMessage, *signature)) {
            fail("the tool's own signature verifies");
        }
        return Genuine{*key, *signature};
    }();
    return made;
}

bool same(const lifecycle::MinisignSignature& a, const lifecycle::MinisignSignature& b) {
    return a.key_id == b.key_id && a.signature == b.signature &&
           a.trusted_comment == b.trusted_comment && a.global_signature == b.global_signature;
}

}  // namespace

// NOLINTNEXTLINE(readability-identifier-naming): the name libFuzzer calls
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = drukvink::fuzz::as_text(data, size);
    const auto& release = genuine();

    if (const auto signature = lifecycle::parse_signature(text)) {
        const bool verified =
            lifecycle::verify_signature(release.key, kMessage, *signature).has_value();
        require(verified == same(*signature, release.signature),
                "only the signature the key's owner made verifies");
        require(!lifecycle::verify_signature(release.key, text, *signature),
                "a signature does not cover other bytes");
    }
    for (const auto& key :
         {lifecycle::parse_public_key_file(text), lifecycle::parse_public_key_base64(text)}) {
        if (!key) continue;
        require(lifecycle::key_id_text(key->key_id).size() == 16, "a key id is 16 hex digits");
        const bool verified =
            lifecycle::verify_signature(*key, kMessage, release.signature).has_value();
        require(verified == (key->key_id == release.key.key_id && key->key == release.key.key),
                "only the release key verifies the release signature");
    }
    return 0;
}
