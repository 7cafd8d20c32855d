#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/event_sink.h"
#include "telemetry/delivery.h"
#include "telemetry/queue_helpers.h"

extern char** environ;

namespace drukvink::telemetry {
namespace {

using namespace std::chrono_literals;
using testing::EventSink;
using testing::Sandbox;

pid_t spawn(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
        return -1;
    }
    return pid;
}

// Every line of the queue must be an event we wrote or a junk line we wrote; every event the
// web app has not accepted must still be there.
void expect_nothing_lost(const std::filesystem::path& queue, const std::set<std::string>& written,
                         const std::set<std::string>& junk, const std::set<std::string>& accepted) {
    std::set<std::string> present;
    for (const auto& line : test::file_lines(queue)) {
        if (junk.contains(line)) {
            continue;
        }
        const auto event = nlohmann::json::parse(line, nullptr, false);
        ASSERT_TRUE(event.is_object() && event.contains("id")) << "torn line: " << line;
        const std::string id = event["id"];
        ASSERT_TRUE(written.contains(id)) << id;
        present.insert(id);
    }
    for (const auto& id : written) {
        if (!accepted.contains(id)) {
            ASSERT_TRUE(present.contains(id)) << "undelivered event lost: " << id;
        }
    }
}

TEST(QueueKill, KillingTheFlushAtRandomMomentsLosesNoUndeliveredEvent) {
    Sandbox sandbox;
    testing::ScopedEnv tmpdir{"TMPDIR", sandbox.path().string()};
    const auto queue = sandbox / "telemetry-queue.jsonl";
    EventSink sink;
    // Some batches are kept by the web app, so kept and delivered events are both in play.
    sink.answer(200);

    std::random_device entropy;
    const unsigned seed = entropy();
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delay_us(0, 60000);

    std::set<std::string> written;
    std::set<std::string> junk;
    int next = 0;
    constexpr int kRounds = 60;
    for (int round = 0; round < kRounds; ++round) {
        // Keep the queue under its bound, so only deliveries may take events away.
        const auto queued = test::queued_ids(queue).size();
        const int fresh = std::min<int>(120, 900 - static_cast<int>(queued));
        std::string lines;
        for (int i = 0; i < fresh; ++i, ++next) {
            written.insert(test::numbered_id(next));
            lines += test::event_line(test::numbered_id(next)) + "\n";
        }
        // A junk line makes the flush rewrite the file before sending.
        const std::string bad = fmt::format("kapot {}", round);
        junk.insert(bad);
        lines += bad + "\n";
        {
            std::ofstream out(queue, std::ios::app | std::ios::binary);
            out << lines;
        }
        sink.answer(round % 3 == 2 ? 503 : 200);

        const pid_t child = spawn({DRUKVINK_QUEUE_CHURNER, sandbox.path().string(),
                                   sink.base_url() + std::string(kEventsPath)});
        ASSERT_GT(child, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "ended on its own";

        const auto accepted = sink.accepted_ids();
        expect_nothing_lost(queue, written, junk,
                            std::set<std::string>(accepted.begin(), accepted.end()));
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
    }

    // Whatever is left goes out in the end: every event reached the web app.
    sink.answer(200);
    flush_queue(DeliveryOptions{.queue_dir = sandbox.path(),
                                .endpoint = sink.base_url() + std::string(kEventsPath)});
    const auto accepted = sink.accepted_ids();
    EXPECT_EQ(std::set<std::string>(accepted.begin(), accepted.end()), written);
    EXPECT_TRUE(test::file_lines(queue).empty());
}

}  // namespace
}  // namespace drukvink::telemetry
