#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/loopback_server.h"
#include "support/minisign_tool.h"
#include "support/process.h"
#include "support/sandbox.h"

namespace drukvink::lifecycle {
namespace {

using test_support::LoopbackServer;
using test_support::MinisignKeyPair;
using test_support::run_command;
using test_support::Sandbox;
using test_support::SeenRequest;
using test_support::slurp;

// The whole file; a build product that cannot be read stops the test.
std::string read_whole(const std::filesystem::path& file) {
    auto text = slurp(file);
    if (!text) throw std::runtime_error("cannot read " + file.string());
    return std::move(*text);
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const auto end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

std::set<std::string> names_in(const std::filesystem::path& directory) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// A release host on loopback that offers one build, signed with the keys, as version 2.0.0.
class ReleaseHost {
public:
    ReleaseHost(const MinisignKeyPair& keys, std::string build)
        : build_(std::move(build)),
          server_([this](const SeenRequest& request, net::IncomingRequest& reply) {
              if (request.target == "/drukvink/latest-linux-x86_64.json") {
                  reply.respond(200, {{"Content-Type", "application/json"}}, manifest_);
              } else if (request.target == "/artifacts/drukvink-probe-2.0.0") {
                  reply.respond(200, {}, build_);
              } else {
                  reply.respond(404, {}, "");
              }
          }) {
        nlohmann::json document;
        document["version"] = "2.0.0";
        document["platforms"]["linux-x86_64"]["url"] =
            server_.url("/artifacts/drukvink-probe-2.0.0");
        document["platforms"]["linux-x86_64"]["signature"] =
            keys.sign(build_, "drukvink 2.0.0 linux-x86_64");
        manifest_ = document.dump();
    }

    [[nodiscard]] std::string endpoint() const {
        return server_.url("/drukvink/latest-{{target}}-{{arch}}.json");
    }

private:
    const std::string build_;
    std::string manifest_;
    LoopbackServer server_;
};

// A copy of version 1.0.0 of a small program finds version 2.0.0 on a loopback release host,
// installs it over its own file and restarts into it.
TEST(UpdateRestart, InstalledVersionIsTheOneThatRunsAfterTheRestart) {
    Sandbox sandbox;
    const std::string old_program = read_whole(DRUKVINK_UPDATE_PROBE_OLD);
    const std::string new_program = read_whole(DRUKVINK_UPDATE_PROBE_NEW);
    ASSERT_NE(old_program, new_program);
    const auto program = sandbox.write("app/drukvink-probe", old_program);
    std::filesystem::permissions(program, std::filesystem::perms(0755));
    std::filesystem::create_hard_link(program, sandbox / "old-inode");

    MinisignKeyPair keys(sandbox / "keys");
    const ReleaseHost host(keys, new_program);
    const std::string endpoint = host.endpoint();
    const auto result =
        run_command({program.string(), endpoint, keys.public_key_base64(), "--hidden"});
    ASSERT_EQ(result.exit_code, 0) << result.output;

    // Both runs are one process with the same arguments; the second is the new build, and the
    // descriptor the first left open did not survive the restart.
    const auto lines = split_lines(result.output);
    ASSERT_EQ(lines.size(), 6u) << result.output;
    const std::string pid =
        lines[0].substr(0, lines[0].find(" exe ")).substr(lines[0].find(" pid ") + 5);
    const std::string started = fmt::format("pid {} exe {} args {} {} {} --hidden", pid,
                                            std::filesystem::canonical(program).string(),
                                            program.string(), endpoint, keys.public_key_base64());
    EXPECT_EQ(lines[0], "version 1.0.0 " + started);
    EXPECT_TRUE(lines[1].starts_with("fds:")) << lines[1];
    EXPECT_EQ(lines[2], "installed 2.0.0");
    EXPECT_EQ(lines[3], "version 2.0.0 " + started);
    EXPECT_EQ(lines[4], "fds:");
    EXPECT_EQ(lines[5], "no update");

    EXPECT_EQ(read_whole(program), new_program);
    EXPECT_EQ(std::filesystem::status(program).permissions(), std::filesystem::perms(0755));
    EXPECT_EQ(read_whole(sandbox / "old-inode"), old_program);
    // The new build came up, so the previous one kept beside it is gone.
    EXPECT_EQ(names_in(sandbox / "app"), std::set<std::string>{"drukvink-probe"});
}

// Signed builds that answer the check before the install and then do not come up: one ends at
// once (as a build missing a library its start needs would), one hangs. Each time the build it
// replaced is put back and runs again with the same arguments, knows the version that failed
// and refuses it when offered again.
TEST(UpdateRestart, ABuildThatDoesNotComeUpIsReplacedByThePreviousOneWhichRunsAgain) {
    struct Case {
        std::string name;
        std::string after_the_check;
        std::optional<std::string> come_up_limit_ms;
    };
    const std::vector<Case> cases = {
        {"ends at once", "exit 1", std::nullopt},
        {"hangs", "exec sleep 600", "1500"},
    };
    const std::string old_program = read_whole(DRUKVINK_UPDATE_PROBE_OLD);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        const auto program = sandbox.write("app/drukvink-probe", old_program);
        std::filesystem::permissions(program, std::filesystem::perms(0755));
        const std::string broken = fmt::format(
            "#!/bin/sh\nif [ \"$1\" = --self-check ]; then echo 'drukvink 2.0.0 ok'; exit 0; "
            "fi\necho 'the new build runs'\n{}\n",
            c.after_the_check);
        MinisignKeyPair keys(sandbox / "keys");
        const ReleaseHost host(keys, broken);
        const test_support::ScopedEnv limit("PROBE_COME_UP_LIMIT_MS", c.come_up_limit_ms);

        const auto result =
            run_command({program.string(), host.endpoint(), keys.public_key_base64()});
        const auto lines = split_lines(result.output);
        ASSERT_EQ(lines.size(), 8u) << result.output;
        EXPECT_TRUE(lines[0].starts_with("version 1.0.0 pid ")) << lines[0];
        EXPECT_EQ(lines[2], "installed 2.0.0");
        EXPECT_EQ(lines[3], "the new build runs");
        const auto arguments = lines[0].substr(lines[0].find(" exe "));
        EXPECT_TRUE(lines[4].starts_with("version 1.0.0 pid ")) << lines[4];
        EXPECT_EQ(lines[4].substr(lines[4].find(" exe ")), arguments);
        EXPECT_EQ(lines[5], "fds:");
        EXPECT_EQ(lines[6], "put back after 2.0.0 did not come up");
        EXPECT_EQ(lines[7], "refused 2.0.0");

        EXPECT_EQ(read_whole(program), old_program);
        EXPECT_EQ(std::filesystem::status(program).permissions(), std::filesystem::perms(0755));
        EXPECT_EQ(names_in(sandbox / "app"), std::set<std::string>{"drukvink-probe"});
    }
}

// The release tool signs a build of the small program and writes its manifest; a copy of the
// older build finds it on a loopback release host, installs it and restarts into it. The same
// signed build offered again under a higher version is refused.
TEST(ReleaseTool, ItsReleaseInstallsThroughTheUpdaterAndCannotBeOfferedAsAnotherVersion) {
    Sandbox sandbox;
    const std::string old_program = read_whole(DRUKVINK_UPDATE_PROBE_OLD);
    const auto program = sandbox.write("app/drukvink-probe", old_program);
    std::filesystem::permissions(program, std::filesystem::perms(0755));
    MinisignKeyPair keys(sandbox / "keys");
    const auto published = sandbox / "published";
    std::filesystem::create_directories(published);

    // A release host that serves what the tool wrote, as it lies.
    LoopbackServer server([&](const SeenRequest& request, net::IncomingRequest& reply) {
        const std::string prefix = "/drukvink/";
        const auto file = published / request.target.substr(prefix.size());
        const auto text = request.target.starts_with(prefix) ? slurp(file) : std::nullopt;
        reply.respond(text ? 200 : 404, {}, text.value_or(""));
    });
    const auto release = run_command({DRUKVINK_PROJECT_DIR "/scripts/release", "2.0.0", "--key",
                                      keys.secret_key_path().string(), "--out", published.string(),
                                      "--binary", DRUKVINK_UPDATE_PROBE_NEW, "--base-url",
                                      server.url("/drukvink"), "--notes", "Sneller printen"});
    ASSERT_EQ(release.exit_code, 0) << release.output;
    const std::string artifact = "drukvink-2.0.0-linux-x86_64";
    const auto manifest = nlohmann::json::parse(read_whole(published / "latest-linux-x86_64.json"));
    EXPECT_EQ(manifest["version"], "2.0.0");
    EXPECT_EQ(manifest["notes"], "Sneller printen");
    EXPECT_EQ(manifest["platforms"]["linux-x86_64"]["url"], server.url("/drukvink/" + artifact));
    const std::string signed_build = read_whole(published / artifact);
    EXPECT_LT(signed_build.size(), read_whole(DRUKVINK_UPDATE_PROBE_NEW).size()) << "not stripped";

    const std::string endpoint = server.url("/drukvink/latest-{{target}}-{{arch}}.json");
    const auto updated = run_command({program.string(), endpoint, keys.public_key_base64()});
    ASSERT_EQ(updated.exit_code, 0) << updated.output;
    const auto lines = split_lines(updated.output);
    ASSERT_EQ(lines.size(), 6u) << updated.output;
    EXPECT_EQ(lines[2], "installed 2.0.0");
    EXPECT_TRUE(lines[3].starts_with("version 2.0.0 ")) << lines[3];
    EXPECT_EQ(read_whole(program), signed_build);

    // The release host now offers the same signed build as version 2.1.0.
    auto replayed = manifest;
    replayed["version"] = "2.1.0";
    Sandbox::write_file(published / "latest-linux-x86_64.json", replayed.dump());
    const auto refused = run_command({program.string(), endpoint, keys.public_key_base64()});
    EXPECT_EQ(refused.exit_code, 3) << refused.output;
    EXPECT_NE(refused.output.find("download failed: handtekening hoort niet bij versie 2.1.0 voor "
                                  "linux-x86_64 (vertrouwd commentaar: \"drukvink 2.0.0 "
                                  "linux-x86_64\")"),
              std::string::npos)
        << refused.output;
    EXPECT_EQ(read_whole(program), signed_build);
}

}  // namespace
}  // namespace drukvink::lifecycle
