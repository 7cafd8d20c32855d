#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace drukvink::test_support {

// A key pair made by the real minisign tool, without a password, in a directory of its own.
// Failures of the tool throw, so a broken set-up cannot pass for a refused signature.
class MinisignKeyPair {
public:
    explicit MinisignKeyPair(std::filesystem::path directory);

    // The public-key file's text: comment line and key line.
    [[nodiscard]] const std::string& public_key_file() const { return public_key_file_; }
    // Where the secret key lies, for tools that sign with it.
    [[nodiscard]] std::filesystem::path secret_key_path() const { return directory_ / "key.sec"; }
    // The public-key file as base64, the form the updater is configured with.
    [[nodiscard]] std::string public_key_base64() const;

    // Signs the bytes with the tool and returns the signature file's text. `legacy` asks for
    // the old signature form over the raw bytes.
    [[nodiscard]] std::string sign(std::string_view bytes,
                                   std::string_view trusted_comment = "drukvink test release",
                                   bool legacy = false) const;

private:
    std::filesystem::path directory_;
    std::string public_key_file_;
};

}  // namespace drukvink::test_support
