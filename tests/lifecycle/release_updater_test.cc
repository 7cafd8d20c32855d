/*
 * Tests the release updater end to end against a loopback HTTP server. The fixture installs an old
 * shell-script program in a sandbox, publishes a JSON manifest and a minisign-signed artifact
 * through a table of routes, and drives check, download and install in that order, as run_update
 * does. The route table and the request log are shared between the test thread and the server's
 * handler thread, guarded by one mutex. Each test asserts the outcome text. Where an update is
 * refused, it also asserts that the program's bytes are unchanged and that no other file appeared
 * beside it.
 */
#include "lifecycle/release_updater.h"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lifecycle/minisign.h"
#include "support/loopback_server.h"
#include "support/minisign_tool.h"
#include "support/sandbox.h"

namespace drukvink::lifecycle {
namespace {

using namespace std::chrono_literals;
using test_support::LoopbackServer;
using test_support::MinisignKeyPair;
using test_support::Sandbox;
using test_support::SeenRequest;
using test_support::slurp;

// The path that the endpoint template in config() expands to for target linux and arch x86_64, so
// the manifest route must be registered under exactly this target.
constexpr const char* kManifestPath = "/drukvink/latest-linux-x86_64.json";

// One canned reply of the loopback server; a default Route answers 200 with an empty body, no
// extra headers and no delay.
struct Route {
    unsigned status = 200;
    std::string body;
    std::vector<net::HeaderField> headers;
    // Slept in the server's handler thread before replying, which lets a test make a reply outlast
    // the updater's download time-out.
    std::chrono::milliseconds delay{0};
};

// Builds the key id text that refusal messages name, by parsing the pair's own public key;
// .value() throws if that key does not parse.
std::string key_id_of(const MinisignKeyPair& keys) {
    return key_id_text(parse_public_key_base64(keys.public_key_base64()).value().key_id);
}

// A release host on loopback that serves a manifest and an artifact signed with a key made
// by the minisign tool, and an installed program that an update would replace.
class ReleaseUpdaterTest : public ::testing::Test {
public:
    // Mode 0755 is set so the tests can check that a replaced program keeps the same mode.
    ReleaseUpdaterTest() {
        executable = sandbox.write("app/drukvink", old_program);
        std::filesystem::permissions(executable, std::filesystem::perms(0755));
    }

    // Leaves the template placeholders in the endpoint so their expansion to kManifestPath is
    // exercised; allow_loopback_http is needed because the server speaks plain http. Each call
    // returns a fresh config, so a refusal case can change its copy without affecting the next.
    UpdaterConfig config() const {
        return UpdaterConfig{
            .endpoint = server.url("/drukvink/latest-{{target}}-{{arch}}.json"),
            .public_key = keys.public_key_base64(),
            .current_version = "1.0.0",
            .executable = executable,
            .target = "linux",
            .arch = "x86_64",
            .allow_loopback_http = true,
        };
    }

    // Adds or overwrites the reply for an exact request target; the lock is needed because the
    // server thread reads routes while tests run.
    void serve(const std::string& path, Route route) {
        std::lock_guard lock(mutex);
        routes[path] = std::move(route);
    }

    // Publishes a release: the artifact under /artifacts and a manifest that points at it.
    void publish(const std::string& version, const std::string& signature,
                 const std::string& platform = "linux-x86_64") {
        // publish always resets the artifact route to the good build, so a test that wants another
        // artifact reply must call serve after publish, as the redirect and tampering cases do.
        serve("/artifacts/drukvink", {.body = new_program});
        nlohmann::json entry;
        entry["url"] = server.url("/artifacts/drukvink");
        entry["signature"] = signature;
        nlohmann::json manifest;
        manifest["version"] = version;
        manifest["notes"] = "Nieuwe versie";
        manifest["pub_date"] = "2026-12-01T10:00:00Z";
        // Only the given platform gets an entry, which lets a test publish for linux-aarch64 and
        // see the x86_64 updater find nothing.
        manifest["platforms"][platform] = entry;
        serve(kManifestPath, {.body = manifest.dump()});
    }

    // The signature a release of this version for this platform carries.
    std::string signed_for(const std::string& version) const {
        // Always uses linux-x86_64 in the trusted comment, but the version is the caller's and may
        // differ from the published one, as in the case with a build signed for 1.5.0 and offered
        // as 2.0.0.
        return keys.sign(new_program, release_trusted_comment(version, "linux-x86_64"));
    }

    // Returns a copy taken under the lock, so callers can compare it while the server keeps
    // running.
    std::vector<std::string> requested() {
        std::lock_guard lock(mutex);
        return seen;
    }

    // Runs check, download and install as the update cycle does and says how far it got.
    static std::string run_update(ReleaseUpdater& updater) {
        // Each failing step returns at once, prefixed with its name, and an empty optional from
        // check means no newer version was offered. So an outcome starting with "download: " also
        // tells that check succeeded and install never ran.
        const auto checked = updater.check();
        if (!checked) return "check: " + checked.error();
        const std::optional<Release>& release = *checked;
        if (!release) return "no update";
        const auto bytes = updater.download(*release);
        if (!bytes) return "download: " + bytes.error();
        const auto installed = updater.install(*bytes);
        if (!installed) return "install: " + installed.error();
        return "installed " + release->version;
    }

    // Checks the program's bytes and that the app directory holds only the program, so a temporary
    // file left by a failed install also fails the test.
    void expect_program_untouched() {
        EXPECT_EQ(slurp(executable), old_program);
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(sandbox / "app")) {
            names.insert(entry.path().filename().string());
        }
        EXPECT_EQ(names, std::set<std::string>{"drukvink"});
    }

    Sandbox sandbox;
    // Declared after sandbox because members are initialised in declaration order, and the key
    // directories live inside the sandbox.
    MinisignKeyPair keys{sandbox / "keys"};
    // An unrelated second key pair, used to sign a release the configured key must reject.
    MinisignKeyPair other_keys{sandbox / "other-keys"};
    const std::string old_program = "#!/bin/sh\necho 1.0.0\n";
    // A build that answers the self-check, with a byte that is no text at its end.
    const std::string new_program = "#!/bin/sh\necho 'drukvink 2.0.0 ok'\n#\xff\n";
    std::filesystem::path executable;

    // Guards routes and seen, which both the test thread and the server's handler thread use.
    std::mutex mutex;
    std::map<std::string, Route> routes;
    std::vector<std::string> seen;
    // Declared last so it stops before the routes it reads go away.
    LoopbackServer server{[this](const SeenRequest& request, net::IncomingRequest& reply) {
        // Unknown targets answer 404; this produces the no-manifest and no-artifact cases. The
        // route is copied out so the delay and the reply happen without the lock, letting serve
        // and requested proceed during a slow reply.
        Route route{.status = 404};
        {
            std::lock_guard lock(mutex);
            seen.push_back(request.method + " " + request.target);
            if (const auto it = routes.find(request.target); it != routes.end()) {
                route = it->second;
            }
        }
        std::this_thread::sleep_for(route.delay);
        reply.respond(route.status, route.headers, route.body);
    }};
};

TEST_F(ReleaseUpdaterTest, ValidUpdateVerifiesAndInstalls) {
    // The artifact's address answers with a redirect, as release hosts often do.
    publish("2.0.0", signed_for("2.0.0"));
    // Overrides the artifact route that publish just set, so the signed bytes can only be reached
    // by following the 302 to a relative Location.
    serve("/artifacts/drukvink", {.status = 302, .headers = {{"Location", "/cdn/drukvink-2.0.0"}}});
    serve("/cdn/drukvink-2.0.0", {.body = new_program});
    // A second name for the old inode: if install wrote into the file instead of renaming over it,
    // this name would show the new bytes.
    std::filesystem::create_hard_link(executable, sandbox / "old-inode");

    ReleaseUpdater updater(config());
    const auto checked = updater.check();
    ASSERT_TRUE(checked.has_value()) << checked.error();
    const std::optional<Release>& release = *checked;
    if (!release) {
        GTEST_FAIL() << "no release offered";
    }
    EXPECT_EQ(release->version, "2.0.0");
    EXPECT_EQ(release->notes, "Nieuwe versie");
    EXPECT_EQ(release->pub_date, "2026-12-01T10:00:00Z");
    // The offered url is the manifest's, not the target of the redirect.
    EXPECT_EQ(release->url, server.url("/artifacts/drukvink"));

    const auto bytes = updater.download(*release);
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    EXPECT_EQ(*bytes, new_program);
    const auto installed = updater.install(*bytes);
    ASSERT_TRUE(installed.has_value()) << installed.error();

    EXPECT_EQ(slurp(executable), new_program);
    EXPECT_EQ(std::filesystem::status(executable).permissions(), std::filesystem::perms(0755));
    // The old file was replaced by a rename, never written into.
    EXPECT_EQ(slurp(sandbox / "old-inode"), old_program);
    // The request log shows one manifest fetch, then one fetch per redirect hop, in order.
    EXPECT_EQ(requested(),
              (std::vector<std::string>{std::string("GET ") + kManifestPath,
                                        "GET /artifacts/drukvink", "GET /cdn/drukvink-2.0.0"}));
}

// One bad release. arrange sets up routes and may change the config copy before the updater is
// built. outcome is compared exactly, or only as a prefix where the JSON parser's message runs on
// past a fixed start.
struct Refusal {
    const char* what;
    std::function<void(ReleaseUpdaterTest&, UpdaterConfig&)> arrange;
    std::string outcome;
    bool outcome_is_prefix = false;
};

TEST_F(ReleaseUpdaterTest, RefusesEveryBadReleaseAndWritesNothing) {
    using T = ReleaseUpdaterTest;
    const Refusal cases[] = {
        {"a flipped payload byte",
         [](T& t, UpdaterConfig&) {
             t.publish("2.0.0", t.signed_for("2.0.0"));
             std::string tampered = t.new_program;
             // XOR with 0x20 changes byte 5 of the payload, while the signature still covers the
             // original bytes.
             tampered[5] ^= 0x20;
             t.serve("/artifacts/drukvink", {.body = tampered});
         },
         "download: handtekening klopt niet"},
        {"an edited trusted comment",
         [](T& t, UpdaterConfig&) {
             auto signature = t.keys.sign(t.new_program, "file:drukvink-2.0.0");
             // Swaps the 14-character release name inside the trusted comment, so the file still
             // parses but the comment no longer matches its global signature.
             signature.replace(signature.find("drukvink-2.0.0"), 14, "drukvink-9.9.9");
             t.publish("2.0.0", signature);
         },
         "download: handtekening over het vertrouwde commentaar klopt niet"},
        {"another key",
         [](T& t, UpdaterConfig&) { t.publish("2.0.0", t.other_keys.sign(t.new_program)); },
         fmt::format("download: handtekening is gemaakt met sleutel {}, niet met de "
                     "releasesleutel {}",
                     key_id_of(other_keys), key_id_of(keys))},
        {"a build signed for an older version, offered as a newer one",
         [](T& t, UpdaterConfig&) { t.publish("2.0.0", t.signed_for("1.5.0")); },
         "download: handtekening hoort niet bij versie 2.0.0 voor linux-x86_64 (vertrouwd "
         "commentaar: \"drukvink 1.5.0 linux-x86_64\")"},
        {"a build signed for another platform",
         [](T& t, UpdaterConfig&) {
             // Right version but wrong platform in the trusted comment: the updater checks both
             // against the release and the platform it runs on.
             t.publish("2.0.0", t.keys.sign(t.new_program, "drukvink 2.0.0 linux-aarch64"));
         },
         "download: handtekening hoort niet bij versie 2.0.0 voor linux-x86_64 (vertrouwd "
         "commentaar: \"drukvink 2.0.0 linux-aarch64\")"},
        {"a signature whose comment names no release, as minisign writes by default",
         [](T& t, UpdaterConfig&) {
             // A trusted comment that names no version and platform is refused too, so a release
             // must be signed with release_trusted_comment.
             t.publish("2.0.0", t.keys.sign(t.new_program, "timestamp:1765000000 file:drukvink"));
         },
         "download: handtekening hoort niet bij versie 2.0.0 voor linux-x86_64 (vertrouwd "
         "commentaar: \"timestamp:1765000000 file:drukvink\")"},
        {"a legacy signature",
         [](T& t, UpdaterConfig&) {
             // Passing true makes the tool write the legacy form that, per the expected message,
             // has no prehash.
             t.publish("2.0.0", t.keys.sign(t.new_program, "legacy", true));
         },
         "download: verouderde minisign-handtekening (zonder prehash) geweigerd"},
        {"a truncated signature file",
         [](T& t, UpdaterConfig&) {
             const auto signature = t.keys.sign(t.new_program);
             // Keeps two thirds of the text: for example, a 300-byte signature becomes 200 bytes.
             // That is reported as not a signature file at all, rather than as a wrong signature.
             t.publish("2.0.0", signature.substr(0, signature.size() * 2 / 3));
         },
         "download: handtekening is geen minisign-handtekeningbestand"},
        {"an older version",
         [](T& t, UpdaterConfig&) { t.publish("0.9.9", t.keys.sign(t.new_program)); }, "no update"},
        {"the same version",
         [](T& t, UpdaterConfig&) { t.publish("1.0.0", t.keys.sign(t.new_program)); }, "no update"},
        {"the same version with other build metadata",
         [](T& t, UpdaterConfig&) { t.publish("1.0.0+build.7", t.keys.sign(t.new_program)); },
         "no update"},
        {"a pre-release of the running version",
         [](T& t, UpdaterConfig&) { t.publish("1.0.0-rc.3", t.keys.sign(t.new_program)); },
         "no update"},
        {"no entry for this platform",
         [](T& t, UpdaterConfig&) {
             // The signature's comment names no release, but check finds no x86_64 entry first, so
             // download never sees it.
             t.publish("2.0.0", t.keys.sign(t.new_program), "linux-aarch64");
         },
         "check: update-manifest heeft geen release voor platform \"linux-x86_64\""},
        {"garbage instead of JSON",
         [](T& t, UpdaterConfig&) { t.serve(kManifestPath, {.body = "<html>oops</html>"}); },
         "check: update-manifest is geen geldige JSON: [json.exception.parse_error.101]", true},
        {"no manifest", [](T&, UpdaterConfig&) {}, "check: update-manifest: HTTP 404"},
        {"an oversized manifest",
         [](T& t, UpdaterConfig& config) {
             t.publish("2.0.0", t.keys.sign(t.new_program));
             // 100 bytes is less than the manifest that publish writes, so reading the manifest
             // fails during check.
             config.max_manifest_bytes = 100;
         },
         "check: antwoord groter dan 100 bytes"},
        {"no artifact",
         [](T& t, UpdaterConfig&) {
             t.publish("2.0.0", t.keys.sign(t.new_program));
             // Must follow publish, which would otherwise restore the artifact route. The doubled
             // "download:" in the expected outcome is run_update's prefix plus the updater's own.
             t.serve("/artifacts/drukvink", {.status = 404});
         },
         "download: download: HTTP 404"},
        {"an oversized artifact",
         [](T& t, UpdaterConfig& config) {
             t.publish("2.0.0", t.keys.sign(t.new_program));
             // One byte under the artifact's size is enough to refuse: the 38-byte build meets a
             // limit of 37.
             config.max_artifact_bytes = t.new_program.size() - 1;
         },
         fmt::format("download: antwoord groter dan {} bytes", new_program.size() - 1)},
        {"a release key that is not a key",
         [](T& t, UpdaterConfig& config) {
             t.publish("2.0.0", t.keys.sign(t.new_program));
             // Refused during check, before the manifest is fetched or anything is verified.
             config.public_key = "RWQSUz5a7B3Qtaa8THw2QHAcYKUO2Yv0WBBuYheryQiAwkcrl7Q8gDEp";
         },
         "check: releasesleutel ongeldig: publieke sleutel is geen minisign-sleutelbestand"},
    };
    for (const auto& refusal : cases) {
        SCOPED_TRACE(refusal.what);
        {
            std::lock_guard lock(mutex);
            // Every case starts with all targets answering 404; the request log is not cleared,
            // and no case here reads it.
            routes.clear();
        }
        // Each case starts from the old program, so one wrongful install shows only once.
        Sandbox::write_file(executable, old_program);
        // A fresh config for each case, so a limit or key changed by one arrange does not carry
        // over.
        auto configured = config();
        refusal.arrange(*this, configured);
        // Built after arrange so the updater sees the changed config.
        ReleaseUpdater updater(configured);
        const auto outcome = run_update(updater);
        if (refusal.outcome_is_prefix) {
            EXPECT_TRUE(outcome.starts_with(refusal.outcome)) << outcome;
        } else {
            EXPECT_EQ(outcome, refusal.outcome);
        }
        expect_program_untouched();
    }
}

TEST_F(ReleaseUpdaterTest, LoopbackAllowanceCoversLoopbackHostsOnly) {
    auto signature = keys.sign(new_program);
    ReleaseUpdater updater(config());
    for (const char* url : {"http://releases.example/drukvink", "http://127.0.0.1@evil.example/x",
                            "http://localhost.evil.example/x", "ftp://127.0.0.1/drukvink"}) {
        SCOPED_TRACE(url);
        const auto bytes =
            updater.download({.version = "2.0.0", .url = url, .signature = signature});
        ASSERT_FALSE(bytes.has_value());
        EXPECT_EQ(bytes.error(), std::string("alleen https is toegestaan: ") + url);
    }
    // No request reached the server, so the refusals happen before any connection.
    EXPECT_TRUE(requested().empty());
}

TEST_F(ReleaseUpdaterTest, ProductionConfigurationIsHttpsOnly) {
    const auto production = release_updater_config("1.0.0", executable);
    // The production template expands to a fixed https address for this platform.
    EXPECT_EQ(expand_endpoint(production.endpoint, production.target, production.arch),
              "https://releases.tronkveld.nl/drukvink/latest-linux-x86_64.json");
    EXPECT_FALSE(production.allow_loopback_http);
    const auto key = parse_public_key_base64(production.public_key);
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(production.public_key.size(), 152u);
    EXPECT_EQ(key_id_text(key->key_id), "B5D01DEC5A3E5312");

    // The same configuration pointed at a plain-http manifest and artifact refuses both before
    // sending anything.
    publish("2.0.0", keys.sign(new_program));
    // Only the endpoint and key change, so allow_loopback_http stays false and both plain-http
    // urls are refused.
    auto plain = production;
    plain.endpoint = server.url("/drukvink/latest-{{target}}-{{arch}}.json");
    plain.public_key = keys.public_key_base64();
    ReleaseUpdater updater(plain);
    const auto release = updater.check();
    ASSERT_FALSE(release.has_value());
    EXPECT_EQ(release.error(), "alleen https is toegestaan: " + server.url(kManifestPath));
    const auto bytes = updater.download({.version = "2.0.0",
                                         .url = server.url("/artifacts/drukvink"),
                                         .signature = keys.sign(new_program)});
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error(), "alleen https is toegestaan: " + server.url("/artifacts/drukvink"));
    EXPECT_TRUE(requested().empty());
    expect_program_untouched();
}

TEST_F(ReleaseUpdaterTest, DownloadIsBoundByItsTimeOut) {
    publish("2.0.0", keys.sign(new_program));
    // The artifact answers after 1500 ms against a 200 ms download time-out. Finishing under 1200
    // ms shows the download gave up instead of waiting out the reply, with room left for the check
    // and for scheduling.
    serve("/artifacts/drukvink", {.body = new_program, .delay = 1500ms});
    auto configured = config();
    configured.download_timeout = 200ms;
    ReleaseUpdater updater(configured);
    const auto start = std::chrono::steady_clock::now();
    const auto outcome = run_update(updater);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
    EXPECT_TRUE(outcome.starts_with("download: ")) << outcome;
    EXPECT_NE(outcome.find("timed out"), std::string::npos) << outcome;
    expect_program_untouched();
}

TEST_F(ReleaseUpdaterTest, InstallsOnlyWhatItVerified) {
    ReleaseUpdater updater(config());
    // Before any download, install refuses even the genuine bytes.
    const auto refused = updater.install(new_program);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "update niet geverifieerd gedownload; installatie geweigerd");
    expect_program_untouched();

    publish("2.0.0", signed_for("2.0.0"));
    const auto checked = updater.check();
    ASSERT_TRUE(checked.has_value()) << checked.error();
    const std::optional<Release>& release = *checked;
    if (!release) {
        GTEST_FAIL() << "no release offered";
    }
    ASSERT_TRUE(updater.download(*release).has_value());
    // Other bytes stay refused after a verified download; the verified ones go in.
    EXPECT_FALSE(updater.install(new_program + "x").has_value());
    expect_program_untouched();
    // The same updater still installs the verified bytes after the refused attempt.
    const auto installed = updater.install(new_program);
    ASSERT_TRUE(installed.has_value()) << installed.error();
    EXPECT_EQ(slurp(executable), new_program);
}

TEST_F(ReleaseUpdaterTest, ASignedBuildThatCannotStartHereIsNeverInstalled) {
    struct Case {
        const char* what;
        std::string build;
        const char* said;
    };
    const std::vector<Case> cases = {
        // What a build linked against a newer runtime than this computer's does: the loader
        // gives up before main.
        {"ends at once", "#!/bin/sh\necho 'version GLIBCXX_3.4.32 not found' >&2\nexit 127\n",
         "GLIBCXX_3.4.32"},
        {"answers for another version", "#!/bin/sh\necho 'drukvink 1.9.0 ok'\n",
         "drukvink 1.9.0 ok"},
        {"never answers", "#!/bin/sh\nexec sleep 30\n", "geen antwoord binnen"},
    };
    auto quick = config();
    // Keeps the case that sleeps 30 seconds short: install must give up after 500 ms.
    quick.self_check_limit = 500ms;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh updater for each case; the routes carry over from the last case and are
        // overwritten below.
        ReleaseUpdater updater(quick);
        serve("/artifacts/drukvink", {.body = c.build});
        nlohmann::json document;
        document["version"] = "2.0.0";
        document["platforms"]["linux-x86_64"]["url"] = server.url("/artifacts/drukvink");
        // Each build is validly signed for 2.0.0 on this platform, so download succeeds and only
        // install's start-up check can stop it.
        document["platforms"]["linux-x86_64"]["signature"] =
            keys.sign(c.build, release_trusted_comment("2.0.0", "linux-x86_64"));
        serve(kManifestPath, {.body = document.dump()});
        const auto checked = updater.check();
        ASSERT_TRUE(checked.has_value() && checked->has_value());
        const auto bytes = updater.download(**checked);
        ASSERT_TRUE(bytes.has_value()) << bytes.error();

        const auto installed = updater.install(*bytes);
        ASSERT_FALSE(installed.has_value());
        EXPECT_NE(installed.error().find("de nieuwe versie start niet op deze computer"),
                  std::string::npos)
            << installed.error();
        // said is the text the error must quote: the build's stderr, its wrong answer, or the
        // message for a missing answer.
        EXPECT_NE(installed.error().find(c.said), std::string::npos) << installed.error();
        expect_program_untouched();
    }
}

}  // namespace
}  // namespace drukvink::lifecycle
