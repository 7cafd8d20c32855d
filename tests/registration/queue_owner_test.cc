// The queue is the user's own: against a scheduler configured as Debian installs it, another
// account cannot print as the user by naming them, while the user prints from lp and from a GTK
// application without being asked for a password.
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ipp/ipp_service.h"
#include "registration/cups_connection.h"
#include "registration/print_queue.h"
#include "registration/recording_reporter.h"
#include "support/private_cupsd.h"
#include "support/sandbox.h"
#include "support/wait.h"
#include "support/xvfb.h"
#include "util/accounts.h"

namespace drukvink::registration {
namespace {

using namespace std::chrono_literals;
using test_support::PrivateCupsd;
using ::testing::HasSubstr;

constexpr const char* kDocument = DRUKVINK_TEST_SOURCE_DIR "/ipp/data/sample.pdf";

class QueueOwnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto lp = account_id("lp");
        if (::geteuid() != 0 || !account_id("nobody") || !lp) {
            GTEST_SKIP() << "acting as another account takes root and the accounts nobody and lp";
        }
        ipp::IppHooks hooks;
        hooks.on_job = [this](std::uint32_t job_id,
                              const std::filesystem::path&) -> ipp::JobResult {
            std::lock_guard lock(mutex_);
            jobs_.push_back(job_id);
            return {};
        };
        // The service as the program runs it: the user's, root's and the print system's
        // processes are let in, and only the user's jobs are taken.
        service_ =
            ipp::start_ipp_service("tronkveld", 0, std::move(hooks),
                                   {.access = {.peer_accounts = {0, *lp}, .job_owner = "root"}});
        ASSERT_NE(service_, nullptr);
        auto started = PrivateCupsd::start({.stock_configuration = true});
        ASSERT_TRUE(started) << started.error();
        cupsd_ = std::move(*started);
    }

    std::size_t jobs_arrived() {
        std::lock_guard lock(mutex_);
        return jobs_.size();
    }

    std::string op_policy() {
        auto cups = CupsConnection::open(5s);
        if (!cups) return "?";
        auto facts = cups->queue_facts("tronkveld");
        return facts ? facts->op_policy : "?";
    }

    test_support::TmpSandbox sandbox_;
    // lpadmin lives in /usr/sbin, which an ordinary user's search path may lack.
    test_support::ScopedEnv path_{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"};
    std::mutex mutex_;
    std::vector<std::uint32_t> jobs_;
    std::unique_ptr<ipp::IppService> service_;
    std::unique_ptr<PrivateCupsd> cupsd_;
    RecordingReporter recorder_;
};

TEST_F(QueueOwnerTest, AnotherAccountCannotPrintAsTheUserWhoPrintsWithoutAPassword) {
    const QueueConfig settings{.name = "tronkveld",
                               .ipp_port = service_->port(),
                               .user = "root",
                               .op_policy = std::string(kAuthenticatedPolicy),
                               .retry_delay = 50ms,
                               .cancel_limit = 5s};
    // An earlier version's queue: restricted to the user, but believing any name it is given.
    const auto planted =
        cupsd_->run("lpadmin", {"-p", "tronkveld", "-E", "-v", settings.device_uri(), "-m",
                                "everywhere", "-u", "allow:root"});
    ASSERT_EQ(planted.exit_code, 0) << planted.output;
    ASSERT_TRUE(cupsd_->wait_for_driver("tronkveld")) << cupsd_->error_log();
    EXPECT_EQ(op_policy(), "default");
    const PrintQueue queue(settings, recorder_.reporter());
    ASSERT_TRUE(queue.run_registration(false));
    EXPECT_EQ(op_policy(), "authenticated");

    // Another account naming the user is asked to prove it, and cannot.
    const auto pretender =
        cupsd_->run("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "lp", "-U",
                                "root", "-d", "tronkveld", kDocument});
    EXPECT_NE(pretender.exit_code, 0) << pretender.output;
    EXPECT_THAT(pretender.output, HasSubstr("Unauthorized"));
    EXPECT_EQ(cupsd_->run("lpstat", {"-W", "all", "-o", "tronkveld"}).output, "")
        << "the scheduler took the job in";

    // The user's own prints: lp, and a GTK application's print through GTK's CUPS backend.
    const auto own = cupsd_->run("lp", {"-d", "tronkveld", kDocument});
    ASSERT_EQ(own.exit_code, 0) << own.output;
    ASSERT_TRUE(test_support::eventually([&] { return jobs_arrived() == 1; }, 60s))
        << cupsd_->error_log();

    test_support::XvfbServer display;
    ASSERT_TRUE(display.start());
    const auto gtk = cupsd_->run(
        "env", {"DISPLAY=" + display.display_name(), "/usr/bin/python3",
                DRUKVINK_TEST_SOURCE_DIR "/support/gtk_print.py", "tronkveld", "--timeout", "60"});
    EXPECT_EQ(gtk.exit_code, 0) << gtk.output;
    ASSERT_TRUE(test_support::eventually([&] { return jobs_arrived() == 2; }, 60s))
        << cupsd_->error_log();

    // The program's own tidying of the user's jobs proves itself the same way.
    const auto held = cupsd_->run("lp", {"-d", "tronkveld", "-H", "hold", kDocument});
    ASSERT_EQ(held.exit_code, 0) << held.output;
    queue.clear_print_queue();
    EXPECT_EQ(cupsd_->run("lpstat", {"-o", "tronkveld"}).output, "");
    EXPECT_TRUE(recorder_.events().empty());
}

}  // namespace
}  // namespace drukvink::registration
