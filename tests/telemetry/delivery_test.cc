/*
 * Covers the ordinary paths through flush_queue: a missing or empty queue, batching, the cap on
 * queued lines, rewriting around invalid lines, the outcome for each HTTP status, and appends that
 * happen during a send. Each test fills the sandbox queue and scripts the fixture's EventSink
 * through answer, answer_next or during_next_request. It then flushes and checks the requests, the
 * queue file and the log. DeliveryStatus reuses the same fixture with one status per parameter.
 */
#include "telemetry/delivery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/event_sink.h"
#include "support/fake_tools.h"
#include "telemetry/queue.h"
#include "telemetry/queue_helpers.h"
#include "util/file_io.h"

namespace drukvink::telemetry {
namespace {

using namespace std::chrono_literals;
using test::event_line;
using test::event_lines;
using test::numbered_id;
using test::numbered_ids;
using test::queued_ids;
using test_support::EventSink;
using test_support::logged_messages;
using test_support::Sandbox;
using test_support::slurp;
using test_support::TmpSandbox;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class Delivery : public ::testing::Test {
protected:
    // Log lines land in the temporary directory, which is the sandbox.
    TmpSandbox sandbox;
    std::filesystem::path queue = sandbox / "telemetry-queue.jsonl";
    // One sink per test, shared by options() and the assertions; its scripted answers carry over
    // to later flushes within the same test.
    EventSink sink;

    void write_queue(std::string_view content) const { Sandbox::write_file(queue, content); }

    [[nodiscard]] DeliveryOptions options(std::chrono::milliseconds timeout = 5s) const {
        return DeliveryOptions{.queue_dir = sandbox.path(),
                               .endpoint = sink.base_url() + std::string(kEventsPath),
                               .timeout = timeout};
    }

    [[nodiscard]] std::vector<std::string> log() const {
        return logged_messages(sandbox / "drukvink.log");
    }
};

TEST_F(Delivery, EmptyOrMissingQueueSendsNothing) {
    // First flush with no file at all: nothing may be sent and no queue file may be created.
    flush_queue(options());
    EXPECT_FALSE(std::filesystem::exists(queue)) << "a missing queue is not created";
    write_queue("");
    flush_queue(options());
    EXPECT_THAT(sink.requests(), IsEmpty());
    EXPECT_THAT(log(), IsEmpty());
}

TEST_F(Delivery, SendsOldestFirstInBatchesOfFiftyAndEmptiesTheQueue) {
    const std::string content = event_lines(0, 120);
    write_queue(content);
    // Keeps the lines as written, so the expected body can be rebuilt from them.
    const auto written = test::file_lines(queue);
    flush_queue(options());

    const auto requests = sink.requests();
    // 120 events at fifty per batch give batches of 50, 50 and 20, sent oldest first.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].ids(), numbered_ids(0, 50));
    EXPECT_EQ(requests[1].ids(), numbered_ids(50, 100));
    EXPECT_EQ(requests[2].ids(), numbered_ids(100, 120));
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/api/drukvink/events");
        EXPECT_EQ(request.content_type, "application/json");
    }
    // Each event goes out compact with its members in byte order of their keys.
    std::string body = R"({"events":[)";
    for (int n = 100; n < 120; ++n) {
        // Re-dumping each parsed line gives nlohmann's compact form with object keys sorted, which
        // is the shape each event must have in the body.
        body += (n == 100 ? "" : ",") + nlohmann::json::parse(written[n]).dump();
    }
    EXPECT_EQ(requests[2].body, body + "]}");
    EXPECT_THAT(requests[2].body,
                ::testing::StartsWith(R"({"events":[{"appVersion":"1.4.0","arch":")"));
    EXPECT_EQ(slurp(queue), "");
    EXPECT_THAT(log(), IsEmpty());
}

TEST_F(Delivery, KeepsTheNewestThousandAndLogsWhatItDropped) {
    // 1100 lines against a cap of a thousand: the oldest 100 are dropped and logged, and the
    // remaining 1000 go out as 20 batches of 50.
    write_queue(event_lines(0, 1100));
    flush_queue(options());
    EXPECT_THAT(log(), ElementsAre("Telemetrie: 100 oude of ongeldige regels verwijderd"));
    const auto requests = sink.requests();
    ASSERT_EQ(requests.size(), 20u);
    EXPECT_EQ(requests.front().ids().front(), numbered_id(100));
    EXPECT_EQ(sink.accepted_ids(), numbered_ids(100, 1100));
    EXPECT_EQ(slurp(queue), "");
}

TEST_F(Delivery, DropsInvalidLinesRewritingTheRestInKeyOrderBeforeSending) {
    sink.answer(503);  // keeps what was sent, so the rewritten file can be read afterwards
    // Ten valid events with one broken line between ids 4 and 5.
    write_queue(event_lines(0, 5) + "kapot\n" + event_lines(5, 10));
    flush_queue(options());
    EXPECT_THAT(log(), ElementsAre("Telemetrie: 1 oude of ongeldige regels verwijderd"));
    ASSERT_EQ(sink.requests().size(), 1u);
    EXPECT_EQ(sink.requests()[0].ids(), numbered_ids(0, 10));
    // The file left after the 503 is the rewritten one: ten valid lines in key order, with no
    // temporary file remaining.
    const auto lines = test::file_lines(queue);
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_THAT(lines[0], ::testing::StartsWith(R"({"appVersion":"1.4.0","arch":")"));
    EXPECT_THAT(lines[0], ::testing::HasSubstr(R"("id":"e-0000","installId":)"));
    EXPECT_FALSE(std::filesystem::exists(sandbox / "telemetry-queue.jsonl.tmp"));
}

struct StatusCase {
    unsigned status;
    bool removed;
};

class DeliveryStatus : public Delivery, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(DeliveryStatus, DecidesFromTheStatusWhetherTheBatchLeaves) {
    const StatusCase c = GetParam();
    sink.answer(c.status);
    write_queue(event_lines(0, 7));
    flush_queue(options());
    ASSERT_EQ(sink.requests().size(), 1u);
    if (c.removed) {
        EXPECT_EQ(slurp(queue), "");
    } else {
        EXPECT_EQ(queued_ids(queue), numbered_ids(0, 7));
    }
    // A refusal is a status that removes the batch without being 2xx, here 400, 404 and 413; only
    // a refusal logs, naming the status and the 7 removed events.
    const bool refused = c.removed && (c.status < 200 || c.status > 299);
    if (refused) {
        EXPECT_THAT(log(),
                    ElementsAre(fmt::format(
                        "Telemetrie geweigerd (HTTP {}), 7 gebeurtenissen verwijderd", c.status)));
    } else {
        EXPECT_THAT(log(), IsEmpty());
    }
}

// 2xx and 4xx statuses remove the batch, while 429, 5xx and the redirect codes keep it; each test
// is named after its status number.
INSTANTIATE_TEST_SUITE_P(Statuses, DeliveryStatus,
                         ::testing::Values(StatusCase{200, true}, StatusCase{202, true},
                                           StatusCase{299, true}, StatusCase{429, false},
                                           StatusCase{500, false}, StatusCase{503, false},
                                           StatusCase{599, false}, StatusCase{400, true},
                                           StatusCase{404, true}, StatusCase{413, true},
                                           StatusCase{301, false}, StatusCase{308, false}),
                         [](const auto& info) { return std::to_string(info.param.status); });

TEST_F(Delivery, KeptEventsGoOutWithTheNextFlush) {
    sink.answer(503);
    write_queue(event_lines(0, 3));
    flush_queue(options());
    sink.answer(200);
    flush_queue(options());
    const auto requests = sink.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].ids(), numbered_ids(0, 3));
    EXPECT_EQ(slurp(queue), "");
}

TEST_F(Delivery, EventAppendedWhileABatchIsOnItsWayStaysAndGoesWithTheNextBatch) {
    write_queue(event_lines(0, 5));
    // The first request gets 200 and the second gets 503, so the late event is sent once and stays
    // queued.
    sink.answer_next({200, 503});
    // Runs while the first batch is in flight, appending the way record_event does.
    sink.during_next_request([&] {
        // As record_event appends: under the queue lock, in one write.
        std::lock_guard lock(queue_lock());
        ASSERT_TRUE(append_file(queue, event_line("late") + "\n"));
    });
    flush_queue(options());
    const auto requests = sink.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].ids(), numbered_ids(0, 5));
    EXPECT_EQ(requests[1].ids(), std::vector<std::string>{"late"});
    // Removal goes by delivered id, so the line added during the send survives removal of the
    // first batch.
    EXPECT_EQ(queued_ids(queue), std::vector<std::string>{"late"});
}

TEST_F(Delivery, RemovesEveryLineWithADeliveredIdDuplicatesIncluded) {
    sink.answer(200);
    // Three lines, two of them with id 0; all three are sent, and all three are removed
    // afterwards.
    write_queue(event_lines(0, 2) + event_line(numbered_id(0)) + "\n");
    flush_queue(options());
    ASSERT_EQ(sink.requests().size(), 1u);
    EXPECT_EQ(sink.requests()[0].ids(),
              (std::vector<std::string>{numbered_id(0), numbered_id(1), numbered_id(0)}));
    EXPECT_EQ(slurp(queue), "");
}

}  // namespace
}  // namespace drukvink::telemetry
