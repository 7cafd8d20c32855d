/*
 * Finds, downloads, verifies and installs newer releases of the program for ReleaseUpdater. check
 * fetches the manifest and returns a release only when its version is newer than the running one.
 * download fetches the artifact, verifies its minisign signature and trusted comment, and records
 * the digest of the verified bytes. install accepts only bytes whose digest was recorded that way;
 * it then replaces the executable after the new file passes a self-check, and records the
 * installed version. The verified digests and the installed update are guarded by one mutex, so
 * these steps may run on different threads.
 */
#include "lifecycle/release_updater.h"

#include <sodium.h>

#include <algorithm>

#include <fmt/format.h>

#include "lifecycle/manifest.h"
#include "lifecycle/minisign.h"
#include "lifecycle/replace_executable.h"
#include "lifecycle/semver.h"
#include "util/run_tool.h"

namespace drukvink::lifecycle {
namespace {

// Enough to recognise the pending update among downloads that overlapped with it.
constexpr std::size_t kRememberedDownloads = 4;

// Searching resumes after the inserted value, so a value that itself contains the placeholder is
// not expanded again; "x/{{arch}}/{{arch}}" with "arm64" becomes "x/arm64/arm64".
void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
    for (auto at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
        text.replace(at, placeholder.size(), value);
    }
}

// An http URL whose host is this machine's loopback interface, with no user part that could
// disguise another host.
bool is_loopback_http(std::string_view url) {
    constexpr std::string_view kScheme = "http://";
    if (!url.starts_with(kScheme)) return false;
    url.remove_prefix(kScheme.size());
    const auto authority = url.substr(0, url.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return false;
    // A bracketed IPv6 host keeps its brackets; when the closing bracket is missing, find's npos
    // plus one wraps to zero and the host comes out empty, which matches none of the names.
    const auto host = authority.starts_with('[') ? authority.substr(0, authority.find(']') + 1)
                                                 : authority.substr(0, authority.find(':'));
    return host == "127.0.0.1" || host == "[::1]" || host == "localhost";
}

// Checks the configured key before any network work, so a bad key stops both check and download
// with a message naming the release key.
Result<MinisignPublicKey> release_key(const std::string& configured) {
    auto key = parse_public_key_base64(configured);
    if (!key) return failure(fmt::format("releasesleutel ongeldig: {}", key.error()));
    return key;
}

}  // namespace

// The exact line the new executable must print when started with the self-check argument, e.g.
// "drukvink 1.4.0 ok".
std::string self_check_answer(std::string_view version) {
    return fmt::format("drukvink {} ok", version);
}

// For example "drukvink 1.4.0 linux-x86_64"; download compares the verified trusted comment with
// this text.
std::string release_trusted_comment(std::string_view version, std::string_view platform) {
    return fmt::format("drukvink {} {}", version, platform);
}

std::string expand_endpoint(std::string_view endpoint, std::string_view target,
                            std::string_view arch) {
    std::string url(endpoint);
    replace_all(url, "{{target}}", target);
    replace_all(url, "{{arch}}", arch);
    return url;
}

UpdaterConfig release_updater_config(std::string current_version,
                                     std::filesystem::path executable) {
    return UpdaterConfig{
        .endpoint = std::string(kReleaseManifestEndpoint),
        .public_key = std::string(kReleasePublicKey),
        .current_version = std::move(current_version),
        .executable = std::move(executable),
    };
}

ReleaseUpdater::ReleaseUpdater(UpdaterConfig config) : config_(std::move(config)) {}

std::string ReleaseUpdater::platform() const {
    return fmt::format("{}-{}", config_.target, config_.arch);
}

Result<net::HttpResponse> ReleaseUpdater::fetch(const std::string& url,
                                                std::chrono::milliseconds timeout,
                                                std::size_t max_bytes) const {
    // Plain http is allowed only when the configuration permits it and the URL's host is loopback;
    // every other URL must use https.
    const bool plain_allowed = config_.allow_loopback_http && is_loopback_http(url);
    auto response = net::perform({
        .method = "GET",
        .url = url,
        .timeout = timeout,
        .https_only = !plain_allowed,
        .follow_redirects = true,
        .max_response_bytes = max_bytes,
    });
    if (!response) {
        return failure(std::move(response.error().message));
    }
    // A manifest or build read in part is no use.
    if (response->body_error) {
        return failure(std::move(*response->body_error));
    }
    return std::move(*response);
}

Result<std::optional<Release>> ReleaseUpdater::check() {
    // The key is parsed only to validate it; the parsed key is discarded here and parsed again in
    // download.
    if (auto key = release_key(config_.public_key); !key) return failure(std::move(key.error()));
    const auto running = parse_semver(config_.current_version);
    if (!running) return failure(fmt::format("eigen versie: {}", running.error()));

    const auto url = expand_endpoint(config_.endpoint, config_.target, config_.arch);
    auto response = fetch(url, config_.manifest_timeout, config_.max_manifest_bytes);
    if (!response) return failure(std::move(response.error()));
    if (response->status != 200) {
        return failure(fmt::format("update-manifest: HTTP {}", response->status));
    }
    auto manifest = parse_manifest(response->body);
    if (!manifest) return failure(std::move(manifest.error()));
    // An equal or older manifest version means no update, and then the platform lookup is skipped,
    // so a manifest without this platform fails only when it offers something newer.
    if (compare_semver(manifest->semver, *running) != std::strong_ordering::greater) {
        return std::optional<Release>();
    }
    auto release = release_for(*manifest, platform());
    if (!release) return failure(std::move(release.error()));
    return std::optional<Release>(std::move(*release));
}

Result<std::string> ReleaseUpdater::download(const Release& release) {
    const auto key = release_key(config_.public_key);
    if (!key) return failure(key.error());
    // A signature that cannot be used is refused before anything is fetched.
    const auto signature = parse_signature(release.signature);
    if (!signature) return failure(signature.error());

    auto response = fetch(release.url, config_.download_timeout, config_.max_artifact_bytes);
    if (!response) return failure(std::move(response.error()));
    if (response->status != 200) return failure(fmt::format("download: HTTP {}", response->status));
    if (auto verified = verify_signature(*key, response->body, *signature); !verified) {
        return failure(std::move(verified.error()));
    }
    // Verified, the comment is the release key's word; it must be about this very release.
    if (signature->trusted_comment != release_trusted_comment(release.version, platform())) {
        return failure(fmt::format(
            "handtekening hoort niet bij versie {} voor {} (vertrouwd commentaar: \"{}\")",
            release.version, platform(), signature->trusted_comment));
    }
    // The digest is recorded only after every check has passed; install later looks for it to
    // prove that the bytes came through this path.
    remember_verified(digest_of(response->body), release.version);
    return std::move(response->body);
}

Result<void> ReleaseUpdater::install(const std::string& bytes) {
    if (config_.executable.empty()) return failure("het pad van het programma is onbekend");
    // Bytes that download did not return, or that have dropped out of the remembered list, have no
    // version and are refused.
    const auto version = verified_version(digest_of(bytes));
    if (!version) {
        return failure("update niet geverifieerd gedownload; installatie geweigerd");
    }
    // Runs the candidate with a time limit and requires its output to be exactly the expected
    // answer; a differing answer is quoted up to 200 characters in the error.
    const auto starts = [&](const std::filesystem::path& new_file) -> Result<void> {
        const auto answer = run_tool_within(new_file.string(), {std::string(kSelfCheckArgument)},
                                            config_.self_check_limit);
        const std::string expected = self_check_answer(*version);
        if (!answer) {
            return failure(
                fmt::format("de nieuwe versie start niet op deze computer: {}", answer.error()));
        }
        if (*answer != expected) {
            return failure(
                fmt::format("de nieuwe versie start niet op deze computer: ze "
                            "antwoordde \"{}\" in plaats van \"{}\"",
                            answer->substr(0, 200), expected));
        }
        return {};
    };
    if (auto replaced =
            replace_executable(config_.executable, bytes, {.check = starts, .keep_previous = true});
        !replaced) {
        return replaced;
    }
    // installed_ is set only after the replacement succeeded, under the same mutex that
    // installed() reads it with.
    std::lock_guard lock(mutex_);
    installed_ = InstalledUpdate{.version = *version,
                                 .previous = previous_executable_path(config_.executable)};
    return {};
}

std::optional<InstalledUpdate> ReleaseUpdater::installed() const {
    std::lock_guard lock(mutex_);
    return installed_;
}

ReleaseUpdater::Digest ReleaseUpdater::digest_of(std::string_view bytes) {
    Digest digest{};
    if (::sodium_init() < 0) return digest;
    ::crypto_generichash(digest.data(), digest.size(),
                         reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                         nullptr, 0);
    return digest;
}

// Keeps the newest four digests: the fifth verified download pushes out the oldest entry.
void ReleaseUpdater::remember_verified(const Digest& digest, const std::string& version) {
    std::lock_guard lock(mutex_);
    verified_.emplace_back(digest, version);
    if (verified_.size() > kRememberedDownloads) verified_.pop_front();
}

std::optional<std::string> ReleaseUpdater::verified_version(const Digest& digest) const {
    std::lock_guard lock(mutex_);
    // The search runs over the remembered downloads in order, so the first entry with this digest
    // gives the version.
    const auto found = std::find_if(verified_.begin(), verified_.end(),
                                    [&](const auto& entry) { return entry.first == digest; });
    return found == verified_.end() ? std::nullopt : std::optional(found->second);
}

}  // namespace drukvink::lifecycle
