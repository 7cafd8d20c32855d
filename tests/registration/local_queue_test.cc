// Registration by an account that may not add printers, against a scheduler that keeps adding
// printers to its system group as an installed one does. The test acts as that account
// ("nobody") through setpriv, so it needs root; elsewhere it is skipped.

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "registration/print_queue.h"
#include "support/ports.h"
#include "support/private_cupsd.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/wait.h"
#include "util/file_io.h"

extern char** environ;

namespace drukvink::registration {
namespace {

using namespace std::chrono_literals;
using test_support::slurp;
using ::testing::HasSubstr;

constexpr char kQueue[] = "tronkveld";

class LocalQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        const passwd* account = ::getpwnam("nobody");
        if (::geteuid() != 0 || account == nullptr) {
            GTEST_SKIP() << "acting as another account takes root and the account nobody";
        }
        uid = account->pw_uid;
        gid = account->pw_gid;
        auto started = test_support::PrivateCupsd::start({.stock_configuration = true});
        ASSERT_TRUE(started.has_value()) << started.error();
        cupsd = std::move(*started);
        // The account's own directory, reachable by it: the probe, a document, the log.
        std::string pattern = "/tmp/drukvink-account-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
        std::filesystem::copy_file(DRUKVINK_QUEUE_PROBE, dir / "queue_probe");
        std::filesystem::copy_file(std::string(DRUKVINK_TEST_SOURCE_DIR) + "/ipp/data/sample.pdf",
                                   dir / "sample.pdf");
        ASSERT_EQ(::chown(dir.c_str(), uid, gid), 0);
    }

    void TearDown() override {
        if (probe > 0) {
            ::kill(probe, SIGTERM);
            ::waitpid(probe, nullptr, 0);
        }
        cupsd.reset();
        std::error_code ignored;
        if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    }

    // The command line, run as the account.
    std::vector<std::string> as_account(std::vector<std::string> command) const {
        std::vector<std::string> argv = {"setpriv", fmt::format("--reuid={}", uid),
                                         fmt::format("--regid={}", gid), "--clear-groups"};
        argv.insert(argv.end(), command.begin(), command.end());
        return argv;
    }

    void start_probe(std::uint16_t port, std::chrono::milliseconds check) {
        std::vector<std::string> argv =
            as_account({"/usr/bin/env", "TMPDIR=" + dir.string(), (dir / "queue_probe").string(),
                        std::to_string(port), std::to_string(check.count())});
        argv[0] = "/usr/bin/setpriv";
        std::vector<char*> pointers;
        for (auto& arg : argv)
            pointers.push_back(arg.data());
        pointers.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir / "probe.out").c_str(),
                                           O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir / "probe.err").c_str(),
                                           O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_EQ(::posix_spawn(&probe, pointers[0], &actions, nullptr, pointers.data(), environ),
                  0);
        ::posix_spawn_file_actions_destroy(&actions);
    }

    std::string probe_output() const { return slurp(dir / "probe.out").value_or(""); }

    bool wait_for_output(std::string_view line, std::chrono::seconds limit) const {
        return test_support::eventually(
            [&] { return probe_output().find(line) != std::string::npos; }, limit, 100ms);
    }

    uid_t uid = 0;
    gid_t gid = 0;
    std::unique_ptr<test_support::PrivateCupsd> cupsd;
    std::filesystem::path dir;
    pid_t probe = -1;
    test_support::ScopedEnv c_locale{"LC_ALL", "C"};
};

TEST_F(LocalQueueTest, AnAccountWithoutAdminRightsGetsAQueueThatStaysAndPrints) {
    // The account may not add printers ...
    const auto refused =
        test_support::run_command(as_account({"/usr/sbin/lpadmin", "-p", "probe", "-E", "-v",
                                              "ipp://127.0.0.1:9/ipp/print", "-m", "everywhere"}));
    EXPECT_NE(refused.exit_code, 0);
    std::string refusal = refused.output;
    while (!refusal.empty() && refusal.back() == '\n')
        refusal.pop_back();
    EXPECT_TRUE(is_rights_refusal(refusal)) << refused.output;

    // ... yet gets a queue within seconds, with the production cadence of renewals.
    const std::uint16_t port = test_support::free_loopback_port();
    start_probe(port, std::chrono::seconds(40));
    ASSERT_TRUE(wait_for_output("registered local", 30s))
        << probe_output() << slurp(dir / "probe.err").value_or("") << cupsd->error_log();
    EXPECT_THAT(cupsd->run("lpoptions", {"-p", kQueue}).output,
                HasSubstr("printer-is-temporary=true"));

    // The scheduler drops a temporary queue idle for 60 s; the renewals keep it there, with no
    // moment in which a print dialog would miss it, and without anything the user would see:
    // no job in their name (their desktop would announce it), nothing kept in the scheduler's
    // history, the log as quiet as with a permanent queue.
    const std::string device = fmt::format("ipp://127.0.0.1:{}/ipp/print", port);
    const auto lines = [](const std::string& text, std::string_view part) {
        std::size_t found = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            ++found;
        }
        return found;
    };
    const std::size_t logged_before = lines(slurp(dir / "probe.err").value_or(""), "\n");
    const std::size_t requests_before = lines(probe_output(), "request ");
    const auto until = std::chrono::steady_clock::now() + 150s;
    int looks = 0;
    int missing = 0;
    int users_jobs = 0;
    while (std::chrono::steady_clock::now() < until) {
        ++looks;
        if (cupsd->run("lpstat", {"-v", kQueue}).output.find(device) == std::string::npos) {
            ++missing;
        }
        if (cupsd->run("lpstat", {"-o", kQueue}).output.find(" nobody ") != std::string::npos) {
            ++users_jobs;
        }
        std::this_thread::sleep_for(2s);
    }
    EXPECT_EQ(missing, 0) << cupsd->error_log();
    EXPECT_EQ(users_jobs, 0) << "looks: " << looks;
    EXPECT_EQ(cupsd->run("lpstat", {"-W", "completed", "-o", kQueue}).output, "");
    const std::string log = slurp(dir / "probe.err").value_or("");
    EXPECT_LE(
        lines(log, "\n") - logged_before + lines(probe_output(), "request ") - requests_before, 3U)
        << log << probe_output();
    // The way the queue is kept is said, once.
    EXPECT_EQ(lines(log, "Tijdelijke printer blijft actief"), 1U) << log;
    // And the account's print reaches the service.
    const auto printed =
        test_support::run_command(as_account({"/usr/bin/lp", "-d", kQueue, (dir / "sample.pdf")}));
    ASSERT_EQ(printed.exit_code, 0) << printed.output;
    EXPECT_TRUE(wait_for_output("print ", 30s)) << probe_output() << cupsd->error_log();
}

}  // namespace
}  // namespace drukvink::registration
