#include <unistd.h>

#include <set>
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

using testing::LoopbackServer;
using testing::MinisignKeyPair;
using testing::run_command;
using testing::Sandbox;
using testing::SeenRequest;
using testing::slurp;

// A copy of version 1.0.0 of a small program finds version 2.0.0 on a loopback release host,
// installs it over its own file and restarts into it.
TEST(UpdateRestart, InstalledVersionIsTheOneThatRunsAfterTheRestart) {
    Sandbox sandbox;
    const auto old_program = slurp(DRUKVINK_UPDATE_PROBE_OLD);
    const auto new_program = slurp(DRUKVINK_UPDATE_PROBE_NEW);
    ASSERT_TRUE(old_program && new_program);
    ASSERT_NE(*old_program, *new_program);
    const auto program = sandbox.write("app/drukvink-probe", *old_program);
    std::filesystem::permissions(program, std::filesystem::perms(0755));
    std::filesystem::create_hard_link(program, sandbox / "old-inode");

    MinisignKeyPair keys(sandbox / "keys");
    const auto signature = keys.sign(*new_program, "file:drukvink-probe-2.0.0");
    std::string manifest;
    LoopbackServer server([&](const SeenRequest& request, net::IncomingRequest& reply) {
        if (request.target == "/drukvink/latest-linux-x86_64.json") {
            reply.respond(200, {{"Content-Type", "application/json"}}, manifest);
        } else if (request.target == "/artifacts/drukvink-probe-2.0.0") {
            reply.respond(200, {}, *new_program);
        } else {
            reply.respond(404, {}, "");
        }
    });
    nlohmann::json document;
    document["version"] = "2.0.0";
    document["platforms"]["linux-x86_64"]["url"] = server.url("/artifacts/drukvink-probe-2.0.0");
    document["platforms"]["linux-x86_64"]["signature"] = signature;
    manifest = document.dump();

    const std::string endpoint = server.url("/drukvink/latest-{{target}}-{{arch}}.json");
    const auto result =
        run_command({program.string(), endpoint, keys.public_key_base64(), "--hidden"});
    ASSERT_EQ(result.exit_code, 0) << result.output;

    // Both runs are one process with the same arguments; the second is the new build, and the
    // descriptor the first left open did not survive the restart.
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < result.output.size();) {
        const auto end = result.output.find('\n', at);
        lines.push_back(result.output.substr(at, end - at));
        at = end == std::string::npos ? result.output.size() : end + 1;
    }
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

    EXPECT_EQ(slurp(program), *new_program);
    EXPECT_EQ(std::filesystem::status(program).permissions(), std::filesystem::perms(0755));
    EXPECT_EQ(slurp(sandbox / "old-inode"), *old_program);
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(sandbox / "app")) {
        names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::set<std::string>{"drukvink-probe"});
}

}  // namespace
}  // namespace drukvink::lifecycle
