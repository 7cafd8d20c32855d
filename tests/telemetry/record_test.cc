/*
 * Tests for record_event, which appends one JSON line per event to the queue file in the sandbox.
 * Each test runs inside DRUKVINK_IN_CHILD and sets the telemetry context there; the first test
 * shows that a context can be set only once per process and that events recorded before it are
 * dropped. The remaining tests cover ids that stay unique within one millisecond, the queue lock
 * and the wake message one append sends, a queue that cannot be opened, and concurrent appends
 * from both recording paths.
 */
#include <sys/stat.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_tools.h"
#include "telemetry/context.h"
#include "telemetry/queue.h"
#include "telemetry/queue_helpers.h"
#include "telemetry/wake.h"
#include "util/timestamp.h"

namespace drukvink::telemetry {
namespace {

using namespace std::chrono_literals;
using test::file_lines;
using test::test_context;
using test::with_markers;
using test_support::logged_messages;
using test_support::TmpSandbox;

// queue is built from sandbox, so sandbox must stay declared above it, because members are
// initialised in declaration order.
class RecordEvent : public ::testing::Test {
protected:
    // No data directory is recorded in these processes, so the queue lives in the temporary one.
    TmpSandbox sandbox;
    std::filesystem::path queue = sandbox / "telemetry-queue.jsonl";
};

TEST_F(RecordEvent, IsDiscardedUntilTheContextIsSetThenAppendsOneRecordPerLine) {
    // The first record_event comes before any context is set, so the file must not exist
    // afterwards: such events are thrown away, not held back. The umask set here is what makes the
    // 0644 check at the end hold.
    DRUKVINK_IN_CHILD({
        ::umask(022);
        EXPECT_EQ(queue_file_path(), queue);
        record_event(TelemetryEventType::Install, std::nullopt, std::nullopt, nullptr);
        EXPECT_FALSE(std::filesystem::exists(queue));

        ASSERT_TRUE(set_telemetry_context(test_context()));
        EXPECT_FALSE(set_telemetry_context(TelemetryContext{.install_id = "second"}));
        EXPECT_EQ(telemetry_context()->install_id, test_context().install_id);

        const std::string before = format_utc_millis(std::chrono::system_clock::now());
        record_event(TelemetryEventType::Install, std::nullopt, std::nullopt, nullptr);
        record_event(TelemetryEventType::Error, "printer.register", "lpadmin: \"fout\"",
                     {{"manual", false}, {"attempts", 3}});
        record_event(TelemetryEventType::Error, "app.panic", "panicked at a.cc:1:2", nullptr,
                     Recording::FromCrashHook);
        const std::string after = format_utc_millis(std::chrono::system_clock::now());

        const auto lines = file_lines(queue);
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(
            with_markers(lines[0]),
            R"({"id":"ID","installId":"0f8fad5b-d9cb-469f-a165-70867728950e","type":"install","appVersion":"1.4.0","os":"linux","osVersion":"12.0.0","arch":"x86_64","occurredAt":"AT"})");
        EXPECT_EQ(
            with_markers(lines[1]),
            R"({"id":"ID","installId":"0f8fad5b-d9cb-469f-a165-70867728950e","type":"error","appVersion":"1.4.0","os":"linux","osVersion":"12.0.0","arch":"x86_64","code":"printer.register","message":"lpadmin: \"fout\"","meta":{"attempts":3,"manual":false},"occurredAt":"AT"})");
        EXPECT_EQ(
            with_markers(lines[2]),
            R"({"id":"ID","installId":"0f8fad5b-d9cb-469f-a165-70867728950e","type":"error","appVersion":"1.4.0","os":"linux","osVersion":"12.0.0","arch":"x86_64","code":"app.panic","message":"panicked at a.cc:1:2","occurredAt":"AT"})");
        for (const auto& line : lines) {
            // occurredAt is a fixed-width UTC text with milliseconds, as with_markers checks, so
            // comparing the strings as text orders them the same way as the times they stand for.
            const std::string at = nlohmann::json::parse(line)["occurredAt"];
            EXPECT_LE(before, at);
            EXPECT_GE(after, at);
        }
        EXPECT_EQ(test_support::slurp(queue)->back(), '\n');
        struct stat info {};
        ASSERT_EQ(::stat(queue.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0644u) << "0666 less the umask";
    });
}

// Distinct ids cannot come from the clock alone: the test needs both 300 distinct ids and fewer
// than 300 distinct timestamps, so at least two events share a millisecond yet still differ in id.
TEST_F(RecordEvent, EventsInTheSameMillisecondKeepDistinctIds) {
    DRUKVINK_IN_CHILD({
        set_telemetry_context(test_context());
        for (int i = 0; i < 300; ++i) {
            record_event(TelemetryEventType::Start, std::nullopt, std::nullopt, nullptr,
                         Recording::FromCrashHook);
        }
        std::set<std::string> ids;
        std::map<std::string, int> per_millisecond;
        for (const auto& line : file_lines(queue)) {
            // parse without its no-throw flag throws on a torn line, which fails the test.
            const auto event = nlohmann::json::parse(line);
            ids.insert(event["id"].get<std::string>());
            ++per_millisecond[event["occurredAt"].get<std::string>()];
        }
        EXPECT_EQ(ids.size(), 300u);
        // 300 appends take far less than 300 ms, so some share a millisecond.
        EXPECT_LT(per_millisecond.size(), 300u);
    });
}

// While the test holds queue_lock, a Normal record blocks and sends no wake, but a FromCrashHook
// record appends at once. After release exactly one wake message arrives, and the crash-hook line
// comes first in the file.
TEST_F(RecordEvent, WakeAppendsUnderTheQueueLockAndWakesTheWorkerWithoutItNeither) {
    DRUKVINK_IN_CHILD({
        set_telemetry_context(test_context());
        auto [sender, receiver] = make_wake_channel();
        ASSERT_TRUE(install_wake_sender(std::move(sender)));

        std::atomic<bool> woken_done{false};
        std::thread woken;
        {
            std::lock_guard held(queue_lock());
            woken = std::thread([&] {
                // This thread blocks inside record_event until the lock_guard above leaves its
                // scope.
                record_event(TelemetryEventType::Print, std::nullopt, "met wake", nullptr);
                woken_done = true;
            });
            // The crash hook's way in does not wait for the lock.
            record_event(TelemetryEventType::Error, "app.panic", "zonder wake", nullptr,
                         Recording::FromCrashHook);
            // An absence is checked, so a moment passes rather than an event.
            std::this_thread::sleep_for(300ms);
            EXPECT_FALSE(woken_done) << "appended while the queue lock was held";
            EXPECT_EQ(receiver.wait_for(0ms), WakeReceiver::Wait::TimedOut);
        }
        woken.join();
        EXPECT_EQ(receiver.wait_for(5s), WakeReceiver::Wait::Message);
        EXPECT_EQ(receiver.wait_for(0ms), WakeReceiver::Wait::TimedOut) << "one message per event";

        const auto lines = file_lines(queue);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_THAT(lines[0], ::testing::HasSubstr("zonder wake"));
        EXPECT_THAT(lines[1], ::testing::HasSubstr("met wake"));
    });
}

// A failed append is only logged, with the system's error text, and the receiver gets no message
// within 100 ms.
TEST_F(RecordEvent, QueueThatCannotBeWrittenIsLoggedAndWakesNobody) {
    // This runs in the parent before the child starts, so the directory is already at the queue
    // path when the child records.
    std::filesystem::create_directory(queue);  // opening it for appending fails
    DRUKVINK_IN_CHILD({
        set_telemetry_context(test_context());
        auto [sender, receiver] = make_wake_channel();
        install_wake_sender(std::move(sender));
        record_event(TelemetryEventType::Install, std::nullopt, std::nullopt, nullptr);
        EXPECT_EQ(receiver.wait_for(100ms), WakeReceiver::Wait::TimedOut);
        EXPECT_THAT(logged_messages(sandbox / "drukvink.log"),
                    ::testing::ElementsAre("Telemetrie wegschrijven mislukt: Is a directory"));
    });
}

// Eight threads each write 150 records of 900-byte messages, half through Normal and half through
// FromCrashHook. The crash-hook path skips the queue lock, so this checks that lines stay whole
// even between writers that do not share it: 8 × 150 = 1200 lines, each one a JSON object.
TEST_F(RecordEvent, ConcurrentAppendsStayWholeLines) {
    DRUKVINK_IN_CHILD({
        set_telemetry_context(test_context());
        constexpr int kThreads = 8;
        constexpr int kEach = 150;
        const std::string message(900, 'm');
        {
            std::vector<std::jthread> threads;
            threads.reserve(kThreads);
            for (int t = 0; t < kThreads; ++t) {
                // The jthreads join when the vector leaves the inner scope, so all 1200 records
                // are in the file before it is read.
                threads.emplace_back([&, t] {
                    for (int i = 0; i < kEach; ++i) {
                        record_event(TelemetryEventType::Error, "c", message, nullptr,
                                     (t % 2 == 0) ? Recording::Normal : Recording::FromCrashHook);
                    }
                });
            }
        }
        const auto lines = file_lines(queue);
        EXPECT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
        for (const auto& line : lines) {
            // With exceptions off, a torn line parses to a discarded value rather than throwing,
            // so is_object fails and the line itself is printed.
            ASSERT_TRUE(nlohmann::json::parse(line, nullptr, false).is_object()) << line;
        }
    });
}

}  // namespace
}  // namespace drukvink::telemetry
