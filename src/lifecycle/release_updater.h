#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lifecycle/update_trial.h"
#include "lifecycle/updater.h"
#include "net/http_client.h"

namespace drukvink::lifecycle {

// Where releases are announced; the updater fills in the target and the architecture.
inline constexpr std::string_view kReleaseManifestEndpoint =
    "https://releases.tronkveld.nl/drukvink/latest-{{target}}-{{arch}}.json";

// The release signing key: base64 of the minisign public-key file of key B5D01DEC5A3E5312.
// Only its secret half can sign a release this program installs.
inline constexpr std::string_view kReleasePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQjVEMDFERUM1QTNFNTMxMgpSV1FTVXo1YTdCM1F0"
    "YWE4VEh3MlFIQWNZS1VPMll2MFdCQnVZaGVyeVFpQXdrY3JsN1E4Z0RFcAo=";

inline constexpr std::string_view kUpdateTarget = "linux";
#if defined(__x86_64__)
inline constexpr std::string_view kUpdateArch = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kUpdateArch = "aarch64";
#else
inline constexpr std::string_view kUpdateArch = "unknown";
#endif

// The argument that makes a build load everything it needs and answer self_check_answer() on
// standard output, starting nothing. A new build is asked it before it replaces the running
// one, so a build that cannot start on this computer (linked against a newer C or C++ runtime
// than it has, say) is never installed.
inline constexpr std::string_view kSelfCheckArgument = "--self-check";

// "drukvink 2.0.0 ok".
[[nodiscard]] std::string self_check_answer(std::string_view version);

struct UpdaterConfig {
    // The manifest's URL; "{{target}}" and "{{arch}}" in it are filled in.
    std::string endpoint;
    // Base64 of the minisign public-key file that every download must verify against.
    std::string public_key;
    // The running program's semantic version; only a greater one is offered.
    std::string current_version;
    // The running program's file, replaced by install().
    std::filesystem::path executable;
    std::string target{kUpdateTarget};
    std::string arch{kUpdateArch};
    std::chrono::milliseconds manifest_timeout{std::chrono::seconds(30)};
    std::size_t max_manifest_bytes = std::size_t{1} << 20;
    std::chrono::milliseconds download_timeout{std::chrono::minutes(10)};
    std::size_t max_artifact_bytes = std::size_t{256} << 20;
    // Lets manifest and artifact come over plain http from 127.0.0.1, [::1] or localhost, for
    // tests against a local server. Every other URL must be https, redirects included.
    bool allow_loopback_http = false;
    // How long a new build may take to answer the self-check.
    std::chrono::milliseconds self_check_limit{std::chrono::seconds(10)};
};

// The production configuration: the compiled-in endpoint and key, https only.
[[nodiscard]] UpdaterConfig release_updater_config(std::string current_version,
                                                   std::filesystem::path executable);

// The trusted comment a release's signature carries, for example "drukvink 0.2.0 linux-x86_64".
// An artifact is installed only when its signed comment names exactly the manifest's version
// and this platform, so a signed build cannot be offered again under another version.
[[nodiscard]] std::string release_trusted_comment(std::string_view version,
                                                  std::string_view platform);

// "https://host/latest-{{target}}-{{arch}}.json" with both placeholders filled in.
[[nodiscard]] std::string expand_endpoint(std::string_view endpoint, std::string_view target,
                                          std::string_view arch);

// Checks, downloads and installs releases described by a JSON manifest and signed with
// minisign. Safe to use from several threads.
class ReleaseUpdater final : public Updater {
public:
    explicit ReleaseUpdater(UpdaterConfig config);

    [[nodiscard]] Result<std::optional<Release>> check() override;
    [[nodiscard]] Result<std::string> download(const Release& release) override;
    // Installs only bytes that download() verified, so nothing unsigned reaches the disk. The
    // build it replaces is kept beside it until the new one has come up (see update_trial.h).
    [[nodiscard]] Result<void> install(const std::string& bytes) override;
    // The last update install() put in place, if any.
    [[nodiscard]] std::optional<InstalledUpdate> installed() const;

private:
    using Digest = std::array<std::uint8_t, 64>;

    [[nodiscard]] std::string platform() const;
    [[nodiscard]] Result<net::HttpResponse> fetch(const std::string& url,
                                                  std::chrono::milliseconds timeout,
                                                  std::size_t max_bytes) const;
    // BLAKE2b-512 of the bytes; all zeros when libsodium cannot start, which matches nothing
    // that was verified (verification needs libsodium too).
    [[nodiscard]] static Digest digest_of(std::string_view bytes);
    void remember_verified(const Digest& digest, const std::string& version);
    // The version the bytes were verified as, if they were.
    [[nodiscard]] std::optional<std::string> verified_version(const Digest& digest) const;

    const UpdaterConfig config_;
    mutable std::mutex mutex_;
    // Hashes of the last few verified downloads; one of them is the pending update.
    std::deque<std::pair<Digest, std::string>> verified_;
    std::optional<InstalledUpdate> installed_;
};

}  // namespace drukvink::lifecycle
