/*
 * Drives the minisign command-line tool to make a key pair without a password in a given
 * directory, and to sign byte strings with that key. The constructor generates the keys and keeps
 * the public-key file's text. sign writes the bytes to a fixed file in the same directory and has
 * the tool write the signature beside it, so each signature overwrites the last one. A nonzero
 * exit or a missing output file throws.
 */
#include "support/minisign_tool.h"

#include <sodium.h>

#include <stdexcept>
#include <vector>

#include "support/process.h"
#include "support/sandbox.h"

namespace drukvink::test_support {
namespace {

void run_or_throw(const std::vector<std::string>& argv) {
    const auto result = run_command(argv);
    if (result.exit_code != 0) {
        // The message names the tool and its first argument, as in "minisign -S failed: " followed
        // by everything the tool printed.
        throw std::runtime_error(argv[0] + " " + argv[1] + " failed: " + result.output);
    }
}

}  // namespace

MinisignKeyPair::MinisignKeyPair(std::filesystem::path directory)
    : directory_(std::move(directory)) {
    std::filesystem::create_directories(directory_);
    // -W makes the key without a password, so the tool does not prompt for one.
    run_or_throw({"minisign", "-G", "-W", "-p", (directory_ / "key.pub").string(), "-s",
                  (directory_ / "key.sec").string()});
    auto text = slurp(directory_ / "key.pub");
    if (!text) throw std::runtime_error("minisign wrote no public key");
    public_key_file_ = std::move(*text);
}

std::string MinisignKeyPair::public_key_base64() const {
    // The encoded length counts the terminating NUL that sodium_bin2base64 writes, which is why
    // the string is trimmed afterwards.
    std::string encoded(
        sodium_base64_ENCODED_LEN(public_key_file_.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    ::sodium_bin2base64(encoded.data(), encoded.size(),
                        reinterpret_cast<const unsigned char*>(public_key_file_.data()),
                        public_key_file_.size(), sodium_base64_VARIANT_ORIGINAL);
    encoded.resize(encoded.size() - 1);  // the terminating NUL
    return encoded;
}

std::string MinisignKeyPair::sign(std::string_view bytes, std::string_view trusted_comment,
                                  bool legacy) const {
    const auto message = directory_ / "message";
    const auto signature = directory_ / "message.minisig";
    Sandbox::write_file(message, bytes);
    std::vector<std::string> argv = {"minisign", "-S",
                                     "-s",       (directory_ / "key.sec").string(),
                                     "-m",       message.string(),
                                     "-x",       signature.string(),
                                     "-t",       std::string(trusted_comment)};
    // -l goes last, after the trusted comment, and selects the legacy form.
    if (legacy) argv.emplace_back("-l");
    run_or_throw(argv);
    auto text = slurp(signature);
    if (!text) throw std::runtime_error("minisign wrote no signature");
    return std::move(*text);
}

}  // namespace drukvink::test_support
