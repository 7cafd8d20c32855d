// The real print system prints through the service: a private CUPS scheduler sets up a
// driverless queue from the printer's own attributes and delivers a job to it.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ipp/ipp_service.h"
#include "support/private_cupsd.h"
#include "support/sandbox.h"
#include "support/wait.h"
#include "util/accounts.h"

namespace drukvink::ipp {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Each poll may ask the print system; five times a second is enough.
template <typename Probe>
bool eventually(Probe probe, std::chrono::milliseconds limit) {
    return test_support::eventually(probe, limit, 200ms);
}

class CupsPrint : public ::testing::Test {
protected:
    void SetUp() override {
        IppHooks hooks;
        hooks.on_job = [this](std::uint32_t job_id,
                              const std::filesystem::path& path) -> Result<void> {
            const auto content = test_support::slurp(path);
            std::lock_guard lock(mutex);
            jobs.push_back({job_id, path, content.value_or("")});
            return {};
        };
        // Served as in the program: the scheduler's backends (running as lp when the test is
        // root) and this user's processes get in.
        std::vector<uid_t> peers = {::geteuid()};
        if (const auto lp = account_id("lp")) peers.push_back(*lp);
        service = start_ipp_service("tronkveld", 0, std::move(hooks),
                                    {.access = {.peer_accounts = std::move(peers)}});
        ASSERT_NE(service, nullptr);
        auto started = test_support::PrivateCupsd::start();
        ASSERT_TRUE(started) << started.error();
        cupsd = std::move(*started);
    }

    void TearDown() override {
        cupsd.reset();  // first, so no backend is left talking to the service
        service.reset();
    }

    struct Job {
        std::uint32_t id;
        std::filesystem::path path;
        std::string content;
    };
    static constexpr const char* kQueue = "tronkveld-test";

    test_support::TmpSandbox sandbox;
    std::unique_ptr<IppService> service;
    std::unique_ptr<test_support::PrivateCupsd> cupsd;
    std::mutex mutex;
    std::vector<Job> jobs;
};

TEST_F(CupsPrint, EverywhereQueueIsBuiltFromThePrinterAndDeliversAPdf) {
    const std::string uri = fmt::format("ipp://127.0.0.1:{}/ipp/print", service->port());
    const auto added = cupsd->run("lpadmin", {"-p", kQueue, "-E", "-v", uri, "-m", "everywhere"});
    ASSERT_EQ(added.exit_code, 0) << added.output << cupsd->error_log();

    // The scheduler asked the printer for its attributes and made a driverless queue of them:
    // an IPP Everywhere description, and the printer's own location (lpadmin gave none).
    EXPECT_TRUE(cupsd->wait_for_driver(kQueue)) << cupsd->run("lpoptions", {"-p", kQueue}).output;
    EXPECT_NE(cupsd->queue_attribute(kQueue, "printer-make-and-model"), "Local Raw Printer");
    EXPECT_EQ(cupsd->queue_attribute(kQueue, "printer-location"), "Lokale virtuele printer");

    const auto printed =
        cupsd->run("lp", {"-d", kQueue, DRUKVINK_TEST_SOURCE_DIR "/ipp/data/sample.pdf"});
    ASSERT_EQ(printed.exit_code, 0) << printed.output;

    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard lock(mutex);
            return !jobs.empty();
        },
        60s))
        << cupsd->error_log();
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_EQ(jobs[0].id, 1u);
        EXPECT_EQ(jobs[0].path.filename(), "job-1.pdf");
        EXPECT_NE(jobs[0].content.find("%PDF"), std::string::npos) << jobs[0].content.substr(0, 64);
        // The spool file was gone once the job was answered.
        EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(jobs[0].path); }, 5s));
    }
    // CUPS saw the job through: nothing left in its queue, and it is among the completed ones.
    EXPECT_TRUE(eventually(
        [&] {
            return cupsd->run("lpstat", {"-o", kQueue}).output.empty();
        },
        30s))
        << cupsd->run("lpstat", {"-o", kQueue}).output;
    EXPECT_THAT(cupsd->run("lpstat", {"-W", "completed", "-o", kQueue}).output,
                HasSubstr(std::string(kQueue) + "-"));
}

}  // namespace
}  // namespace drukvink::ipp
