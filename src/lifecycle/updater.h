#pragma once

#include <optional>
#include <string>

#include "util/result.h"

namespace drukvink::lifecycle {

// A release that is newer than the running program, as its manifest describes it.
struct Release {
    std::string version;  // semantic version text, e.g. "1.4.0"
    std::string notes;
    std::string pub_date;
    std::string url;        // where this platform's artifact is
    std::string signature;  // the whole minisign signature file's text
};

// A downloaded release whose signature has been verified.
struct DownloadedUpdate {
    Release release;
    std::string bytes;
};

// Finds, fetches and installs signed releases. Every failure is an error text.
class Updater {
public:
    virtual ~Updater() = default;
    // A release newer than the running version, or none.
    [[nodiscard]] virtual Result<std::optional<Release>> check() = 0;
    // The release's artifact, only once its signature verifies against the trusted key.
    [[nodiscard]] virtual Result<std::string> download(const Release& release) = 0;
    // Puts verified bytes in place of the running executable.
    [[nodiscard]] virtual Result<void> install(const std::string& bytes) = 0;
};

}  // namespace drukvink::lifecycle
