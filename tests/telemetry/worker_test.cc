/*
 * Tests for start_delivery_worker, which runs a thread named "telemetry" that flushes the queue
 * when it starts, on each wake message and again after each interval. A 503 answer keeps the batch
 * queued for the next attempt. Nothing is sent while no context is set, and the thread ends once
 * the last wake sender is gone. Queue lines are written before the child starts, and the EventSink
 * records each request with its status.
 */
#include <dirent.h>

#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/event_sink.h"
#include "telemetry/context.h"
#include "telemetry/delivery.h"
#include "telemetry/queue.h"
#include "telemetry/queue_helpers.h"
#include "telemetry/wake.h"

namespace drukvink::telemetry {
namespace {

using namespace std::chrono_literals;
using test::event_lines;
using test::numbered_ids;
using test::queued_ids;
using test::test_context;
using test::wait_until;
using test_support::EventSink;
using test_support::Sandbox;
using test_support::slurp;
using test_support::TmpSandbox;

// The names of this process's threads.
std::vector<std::string> thread_names() {
    // Each entry under /proc/self/task is one thread, and its comm file holds that thread's name
    // followed by a line feed, which getline drops.
    std::vector<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    return names;
}

// queue is derived from sandbox, so the declaration order of the two members matters.
class Worker : public ::testing::Test {
protected:
    TmpSandbox sandbox;
    std::filesystem::path queue = sandbox / "telemetry-queue.jsonl";
};

TEST_F(Worker, FlushesAtStartAndWhenAnEventWakesIt) {
    // Three events, e-0000 to e-0002, are queued before the worker exists, so the first request
    // can only come from its start flush, and the ids arrive in file order.
    Sandbox::write_file(queue, event_lines(0, 3));
    DRUKVINK_IN_CHILD({
        EventSink sink;
        set_telemetry_context(test_context(sink.base_url()));
        auto [sender, receiver] = make_wake_channel();
        ASSERT_TRUE(install_wake_sender(std::move(sender)));
        // A timed flush cannot explain anything seen within this test.
        start_delivery_worker(std::move(receiver), {.timeout = 2s, .interval = 600s});

        ASSERT_TRUE(sink.wait_for_requests(1));
        EXPECT_EQ(sink.requests()[0].ids(), numbered_ids(0, 3));
        ASSERT_TRUE(wait_until([&] { return slurp(queue) == ""; }));

        sink.answer(503);
        record_event(TelemetryEventType::Print, std::nullopt, "eerste", nullptr);
        ASSERT_TRUE(sink.wait_for_requests(2));
        ASSERT_TRUE(wait_until([&] { return sink.requests()[1].status == 503; }));
        EXPECT_EQ(queued_ids(queue).size(), 1u) << "kept after 503";

        // The next event brings a new attempt, with the kept one first.
        sink.answer(200);
        record_event(TelemetryEventType::Print, std::nullopt, "tweede", nullptr);
        ASSERT_TRUE(sink.wait_for_requests(3));
        const auto third = sink.requests()[2];
        ASSERT_EQ(third.ids().size(), 2u);
        EXPECT_EQ(third.events[0]["message"], "eerste");
        EXPECT_EQ(third.events[1]["message"], "tweede");
        EXPECT_TRUE(wait_until([&] { return slurp(queue) == ""; }));

        const auto names = thread_names();
        EXPECT_NE(std::find(names.begin(), names.end(), "telemetry"), names.end());
    });
}

// Nothing is recorded and no wake is sent, so once the first request has been answered with 503,
// the 200 that delivers all three events can only come from the 300 ms interval.
TEST_F(Worker, RetriesOnTheIntervalWithoutAnyWake) {
    Sandbox::write_file(queue, event_lines(0, 3));
    DRUKVINK_IN_CHILD({
        EventSink sink;
        sink.answer(503);
        set_telemetry_context(test_context(sink.base_url()));
        auto [sender, receiver] = make_wake_channel();
        install_wake_sender(std::move(sender));
        start_delivery_worker(std::move(receiver), {.timeout = 2s, .interval = 300ms});
        ASSERT_TRUE(sink.wait_for_requests(1));
        ASSERT_TRUE(wait_until([&] { return sink.requests()[0].status == 503; }));
        sink.answer(200);
        EXPECT_TRUE(wait_until([&] { return sink.accepted_ids() == numbered_ids(0, 3); }));
        EXPECT_TRUE(wait_until([&] { return slurp(queue) == ""; }));
    });
}

// Over 400 ms the five wakes and a 50 ms interval give the worker several rounds, yet with no
// context it sends nothing and leaves the queue as it was. The channel is held in an optional so
// that reset can destroy the sender.
TEST_F(Worker, SendsNothingWhileNoContextIsSetAndEndsWhenTheChannelCloses) {
    Sandbox::write_file(queue, event_lines(0, 3));
    DRUKVINK_IN_CHILD({
        EventSink sink;
        auto channel = std::make_optional(make_wake_channel());
        start_delivery_worker(std::move(channel->second), {.timeout = 2s, .interval = 50ms});
        for (int i = 0; i < 5; ++i) {
            // send reports true here because the receiver is still alive inside the worker.
            EXPECT_TRUE(channel->first.send());
        }
        // Nothing to wait for: what is checked is that nothing goes out in the time of several
        // rounds.
        std::this_thread::sleep_for(400ms);
        EXPECT_TRUE(sink.requests().empty());
        EXPECT_EQ(queued_ids(queue), numbered_ids(0, 3));

        const auto running = [] {
            // The check repeats the lookup on each call, so wait_until sees the thread disappear
            // once the channel is closed.
            const auto names = thread_names();
            return std::find(names.begin(), names.end(), "telemetry") != names.end();
        };
        EXPECT_TRUE(running());
        channel.reset();  // the last sender goes
        EXPECT_TRUE(wait_until([&] { return !running(); }));
    });
}

}  // namespace
}  // namespace drukvink::telemetry
