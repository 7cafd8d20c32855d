// The service is one user's: connections from other accounts' processes are closed unread, and
// jobs a print system relays for other accounts are refused.
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ipp/ipp_bytes.h"
#include "ipp/ipp_service.h"
#include "support/private_cupsd.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/wait.h"
#include "util/accounts.h"

namespace drukvink::ipp {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Fixture for the access tests. SetUp skips unless the conditions hold. start() launches the
// service with hooks that record refused peers, errors and job ids. The hooks may run on the
// service's threads while the test body reads the vectors, so every append and every read goes
// through one mutex.
class ServiceAccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto nobody = account_id("nobody");
        const auto lp = account_id("lp");
        // Running curl and lp as other accounts through setpriv needs root, and without both
        // accounts there is no uid to run the cases as, so the test skips rather than fails.
        if (::geteuid() != 0 || !nobody || !lp) {
            GTEST_SKIP() << "acting as other accounts takes root and the accounts nobody and lp";
        }
        other_uid = *nobody;
        lp_uid = *lp;
    }

    void start(ServiceAccess access) {
        IppHooks hooks;
        hooks.on_refused_connection = [this](const std::string& who) {
            std::lock_guard lock(mutex);
            refused.push_back(who);
        };
        hooks.on_error = [this](IppErrorKind kind, const std::string& message) {
            std::lock_guard lock(mutex);
            errors.emplace_back(kind, message);
        };
        // Returning an empty Result accepts the job. The spool path is ignored because the tests
        // compare only job ids.
        hooks.on_job = [this](std::uint32_t job_id, const std::filesystem::path&) -> Result<void> {
            std::lock_guard lock(mutex);
            jobs.push_back(job_id);
            return {};
        };
        // Port 0 lets the service take a free port, which the tests read back with port(). Each
        // test passes its own access rules.
        service =
            start_ipp_service("tronkveld", 0, std::move(hooks), {.access = std::move(access)});
        ASSERT_NE(service, nullptr);
    }

    // Returns a copy taken under the lock, so a check never walks a vector that a hook is
    // appending to.
    template <typename T>
    std::vector<T> copy(const std::vector<T>& seen) {
        std::lock_guard lock(mutex);
        return seen;
    }

    test_support::TmpSandbox sandbox;
    uid_t other_uid = 0;
    uid_t lp_uid = 0;
    std::mutex mutex;
    std::vector<std::string> refused;
    std::vector<std::pair<IppErrorKind, std::string>> errors;
    std::vector<std::uint32_t> jobs;
    std::unique_ptr<IppService> service;
};

TEST_F(ServiceAccessTest, OnlyTheUserRootAndThePrintSystemsAccountAreAnswered) {
    // Only this process's account and lp are allowed peers. other_uid is left out, so its
    // connections are the ones expected in refused.
    start({.peer_accounts = {::geteuid(), lp_uid}});
    const std::uint16_t port = service->port();
    // A status query every account can read.
    const auto query =
        sandbox.write("status-query", bytes::head(0x000B, 1) + bytes::operation_group() + "\x03");
    // curl runs as the other account and reads the body through "@path". Without world search on
    // the directory and world read on the file, curl would fail before connecting, which would
    // pass as a refusal.
    std::filesystem::permissions(sandbox.path(), std::filesystem::perms(0755));
    std::filesystem::permissions(query, std::filesystem::perms(0644));
    struct Case {
        const char* what;
        uid_t uid;
        bool ipv6;
        bool answered;
    };
    const Case cases[] = {
        {"the user", ::geteuid(), false, true},
        {"the print system's backends", lp_uid, false, true},
        {"another account", other_uid, false, false},
        {"another account over IPv6", other_uid, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without an IPv6 listener the case is skipped, and the expected count below shrinks to
        // match.
        if (c.ipv6 && !service->listening_on_ipv6()) continue;
        // The connection is made by a process of that account: a real client, started afresh
        // rather than forked from this process while the service's threads run.
        const std::string host = c.ipv6 ? "[::1]" : "127.0.0.1";
        const auto answer = test_support::run_command(
            {"setpriv", fmt::format("--reuid={}", c.uid), fmt::format("--regid={}", c.uid),
             "--clear-groups", "curl", "-sS", "-g", "--max-time", "5", "-o", "/dev/null", "-w",
             "%{http_code}", "-H", "Content-Type: application/ipp", "--data-binary",
             "@" + query.string(), fmt::format("http://{}:{}/ipp/print", host, port)});
        // An answered peer gets an HTTP 200 and curl exits 0. A connection closed unread leaves
        // curl with no reply, so it exits non-zero.
        if (c.answered) {
            EXPECT_EQ(answer.exit_code, 0) << answer.output;
            EXPECT_EQ(answer.output, "200");
        } else {
            EXPECT_NE(answer.exit_code, 0) << answer.output;
        }
    }
    // A refused peer is reported as "uid N". There is one entry per refused case that ran: 2 when
    // IPv6 is served, 1 when it is not.
    const std::string other = fmt::format("uid {}", other_uid);
    const std::vector<std::string> expected(service->listening_on_ipv6() ? 2 : 1, other);
    EXPECT_EQ(copy(refused), expected);
}

TEST_F(ServiceAccessTest, AJobThePrintSystemRelaysForAnotherAccountIsRefusedAndNeverHandedOff) {
    // The test runs as root, so a job owned by root is the user's own. cupsd's backends connect as
    // lp, which the peer rule admits, so the other account's job has to be caught by its owner
    // instead.
    start({.peer_accounts = {::geteuid(), lp_uid}, .job_owner = "root"});
    auto started = test_support::PrivateCupsd::start();
    ASSERT_TRUE(started) << started.error();
    auto cupsd = std::move(*started);
    // A queue without an allow list, as a temporary one is: the print system takes anyone's job.
    const std::string uri = fmt::format("ipp://127.0.0.1:{}/ipp/print", service->port());
    // wait_for_driver waits until the queue is ready, so the prints below do not race the queue's
    // setup.
    const auto added = cupsd->run("lpadmin", {"-p", "open", "-E", "-v", uri, "-m", "everywhere"});
    ASSERT_EQ(added.exit_code, 0) << added.output;
    ASSERT_TRUE(cupsd->wait_for_driver("open")) << cupsd->error_log();

    const auto theirs =
        cupsd->run("setpriv", {fmt::format("--reuid={}", other_uid),
                               fmt::format("--regid={}", other_uid), "--clear-groups", "lp", "-d",
                               "open", DRUKVINK_TEST_SOURCE_DIR "/ipp/data/sample.pdf"});
    // lp exiting 0 only means cupsd took the job. The refusal shows up later, when cupsd relays it
    // and on_error fires.
    ASSERT_EQ(theirs.exit_code, 0) << theirs.output;
    // cupsd relays jobs in the background, so both outcomes are polled for up to 60 seconds.
    ASSERT_TRUE(test_support::eventually([&] { return !copy(errors).empty(); }, 60s))
        << cupsd->error_log();
    EXPECT_THAT(copy(errors), ElementsAre(std::pair(IppErrorKind::Refused,
                                                    "Printopdracht van een ander account "
                                                    "geweigerd")));

    // The user's own print right after it goes through; the other one never did.
    const auto mine =
        cupsd->run("lp", {"-d", "open", DRUKVINK_TEST_SOURCE_DIR "/ipp/data/sample.pdf"});
    ASSERT_EQ(mine.exit_code, 0) << mine.output;
    ASSERT_TRUE(test_support::eventually([&] { return !copy(jobs).empty(); }, 60s))
        << cupsd->error_log();
    // Exactly one job reached on_job: the user's own. The other account's job never did.
    EXPECT_EQ(copy(jobs).size(), 1u);
    EXPECT_THAT(copy(refused), IsEmpty()) << "the print system's backends were let in";
    // Printed for whoever reads the log; nothing is asserted on it.
    std::cout << "their job as the print system left it: "
              << cupsd->run("lpstat", {"-W", "all", "-l", "-o", "open"}).output << std::endl;
}

}  // namespace
}  // namespace drukvink::ipp
