/*
 * Drives flush_queue against damaged queue files and misbehaving servers, and checks that no event
 * is lost or sent twice. Each test writes a queue file into a temporary sandbox and points
 * DeliveryOptions at a local server: EventSink, ScriptedAnswerServer or LoopbackServer. It then
 * compares what that server received, what is left in the queue file and what reached the log. The
 * fixture's to() and log() bind every test to the same sandbox paths, so flush_queue finds the
 * queue and writes its log next to it.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/data_dir.h"
#include "support/event_sink.h"
#include "support/fake_tools.h"
#include "support/loopback_server.h"
#include "telemetry/delivery.h"
#include "telemetry/queue_helpers.h"

namespace drukvink::telemetry {
namespace {

using namespace std::chrono_literals;
using test::event_line;
using test::event_lines;
using test::numbered_ids;
using test::queued_ids;
using test_support::EventSink;
using test_support::logged_messages;
using test_support::Sandbox;
using test_support::ScriptedAnswerServer;
using test_support::slurp;
using test_support::TmpSandbox;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class DeliveryFailure : public ::testing::Test {
protected:
    TmpSandbox sandbox;
    // The file flush_queue reads from queue_dir; tests write it directly and inspect it
    // afterwards.
    std::filesystem::path queue = sandbox / "telemetry-queue.jsonl";

    // Appends kEventsPath to whatever base is given, so malformed or unreachable bases in the
    // failure tests reach flush_queue unchanged apart from that suffix.
    [[nodiscard]] DeliveryOptions to(const std::string& base_url,
                                     std::chrono::milliseconds timeout = 5s) const {
        return DeliveryOptions{.queue_dir = sandbox.path(),
                               .endpoint = base_url + std::string(kEventsPath),
                               .timeout = timeout};
    }

    [[nodiscard]] std::vector<std::string> log() const {
        // Reads the log kept in the sandbox; the read-only test reads its own data directory
        // instead, because this sandbox cannot be written there.
        return logged_messages(sandbox / "drukvink.log");
    }
};

TEST_F(DeliveryFailure, BrokenLinesAreDroppedAndCountedAndNoEventIsLost) {
    // One broken line per entry: empty, not JSON, a non-object, a non-string id, no id, a
    // truncated record, raw bytes, a 3 MiB and a 2 MiB line, deep nesting, and a lone carriage
    // return.
    const std::string junk[] = {
        "",
        "kapot",
        "[1,2,3]",
        R"({"id":5})",
        R"({"noid":"x"})",
        event_line("truncated").substr(0, 40),
        std::string("\0\xFF\xFE\x01{}", 6),
        "{\"id\":\"\xFF\"}",
        std::string(3 << 20, 'x'),
        R"({"id":"enormous","pad":")" + std::string(2 << 20, 'p') + "\"}",
        R"({"id":"deep","a":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
        "\r",
    };
    std::string content;
    std::vector<std::string> valid;
    int n = 0;
    for (const std::string& line : junk) {
        valid.push_back(test::numbered_id(n));
        // A valid event precedes every broken line, so a reader that lost its place after bad
        // input would miss the next event; the expected order is numbered ids 0 to 11, then crlf
        // and last.
        content += event_line(test::numbered_id(n++)) + "\n" + line + "\n";
    }
    // The crlf record must still parse with its trailing carriage return, and the last one must be
    // kept even though no line feed ends it.
    content += event_line("crlf") + "\r\n" + event_line("last");  // no final line feed
    valid.push_back("crlf");
    valid.push_back("last");
    Sandbox::write_file(queue, content);

    EventSink sink;
    flush_queue(to(sink.base_url()));
    EXPECT_EQ(sink.accepted_ids(), valid);
    // A single log line counts every dropped line; std::size(junk) is 12 here.
    EXPECT_THAT(log(), ElementsAre(fmt::format("Telemetrie: {} oude of ongeldige regels verwijderd",
                                               std::size(junk))));
    // Everything valid was delivered, so nothing may remain in the queue file.
    EXPECT_EQ(slurp(queue), "");
}

// The process runs as an ordinary user for this; root would write regardless of the mode.
void drop_root() {
    // Only an effective root switches; the group is changed first because after setuid the process
    // can no longer change it.
    if (::geteuid() == 0) {
        ASSERT_EQ(::setgid(65534), 0);
        ASSERT_EQ(::setuid(65534), 0);
    }
}

TEST_F(DeliveryFailure, ReadOnlyDirectorySendsOnceAndKeepsTheQueueAsItWas) {
    const std::string content = event_lines(0, 3) + "kapot\n";
    Sandbox::write_file(queue, content);
    // The queue file stays writable but the directory becomes 0555, so reading works while
    // creating, renaming or removing entries in it fails.
    std::filesystem::permissions(queue, std::filesystem::perms(0666));
    std::filesystem::permissions(sandbox.path(), std::filesystem::perms(0555));
    // The log lives in a data directory of the account's own, as in the program.
    Sandbox logs;
    // The log directory stays fully writable, so the permission failures can still be logged after
    // root is dropped.
    std::filesystem::permissions(logs.path(), std::filesystem::perms::all);
    // Runs in a child so that losing root and changing the environment do not leak into the rest
    // of the test run.
    DRUKVINK_IN_CHILD({
        drop_root();
        ::setenv("XDG_DATA_HOME", logs.path().c_str(), 1);
        config::init_data_dir();
        const auto log = [] { return logged_messages(config::data_dir() / "drukvink.log"); };
        EventSink sink;
        flush_queue(to(sink.base_url()));
        // Sent once from what could be read; the removal failed too, so the flush stops
        // instead of sending the same batch again and again.
        ASSERT_EQ(sink.requests().size(), 1u);
        EXPECT_EQ(sink.requests()[0].ids(), numbered_ids(0, 3));
        EXPECT_THAT(log(), ElementsAre("Telemetrie: 1 oude of ongeldige regels verwijderd",
                                       "Telemetriewachtrij bijwerken mislukt: Permission denied",
                                       "Telemetriewachtrij bijwerken mislukt: Permission denied"));
        EXPECT_EQ(slurp(queue), content);
    });
    // Gives the owner write access back so the sandbox directory can be removed after the test.
    std::filesystem::permissions(sandbox.path(), std::filesystem::perms::owner_all);
}

TEST_F(DeliveryFailure, HangingServerTimesOutAndKeepsTheBatch) {
    Sandbox::write_file(queue, event_lines(0, 3));
    EventSink sink;
    // The request is held unanswered, so only the 500 ms timeout can end the flush.
    sink.stall();
    const auto start = std::chrono::steady_clock::now();
    flush_queue(to(sink.base_url(), 500ms));
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound leaves 50 ms of clock slack; the upper bound shows the flush returned
    // instead of hanging.
    EXPECT_GE(took, 450ms);
    EXPECT_LT(took, 10s);
    EXPECT_EQ(sink.requests().size(), 1u);
    // A timed-out batch counts as undelivered and stays queued in its original order.
    EXPECT_EQ(queued_ids(queue), numbered_ids(0, 3));

    // The same sink now answers, and the kept batch goes out whole on the next flush.
    sink.answer(200);
    flush_queue(to(sink.base_url(), 5s));
    EXPECT_EQ(sink.accepted_ids(), numbered_ids(0, 3));
    EXPECT_EQ(slurp(queue), "");
}

TEST_F(DeliveryFailure, NoUsableAnswerKeepsEverythingAndTheStatusAloneDecides) {
    struct Case {
        std::string answer;
        bool delivered;
    };
    // Each answer is all that one connection returns; delivered is true only where a final 2xx
    // status line was read, whatever body follows it.
    const Case cases[] = {
        {"", false},
        {"dit is geen HTTP\r\n\r\n", false},
        {std::string("\0\x01\x02\xFF\r\n\r\n", 8), false},
        // The status says the batch arrived; a body that breaks off after it changes nothing
        // (sending it again would hand the web app the same events twice).
        {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nkort", true},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", true},
        {"HTTP/1.1 503 Busy\r\nContent-Length: 100\r\n\r\nkort", false},
        // An interim answer is no answer on the batch.
        {"HTTP/1.1 100 Continue\r\n\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        Sandbox::write_file(queue, event_lines(0, 3));
        ScriptedAnswerServer server(c.answer);
        flush_queue(to(server.base_url()));
        // One connection per flush: an unusable answer is not retried within the same flush.
        EXPECT_EQ(server.connections(), 1u);
        EXPECT_EQ(queued_ids(queue), c.delivered ? std::vector<std::string>{} : numbered_ids(0, 3));
    }
    Sandbox::write_file(queue, event_lines(0, 3));
    // None of these endpoints can give an answer; after each one the queue must be unchanged.
    for (const std::string unreachable : {"http://127.0.0.1:1", "geen-url", "ftp://127.0.0.1"}) {
        flush_queue(to(unreachable));
        EXPECT_EQ(queued_ids(queue), numbered_ids(0, 3)) << unreachable;
    }
    // None of these failures writes anything to the log.
    EXPECT_THAT(log(), IsEmpty());

    EventSink sink;
    // The queue left behind by the failures still delivers once a working endpoint is given.
    flush_queue(to(sink.base_url()));
    EXPECT_EQ(sink.accepted_ids(), numbered_ids(0, 3));
}

TEST_F(DeliveryFailure, AnEventAppendedAfterOneCutOffPartwayIsStillSent) {
    // What a full disk leaves: a record without its end, and the next append on the same line.
    const std::string torn = event_line("torn").substr(0, 40);
    Sandbox::write_file(
        queue, event_line("0") + "\n" + torn + event_line("1") + "\n" + event_line("2") + "\n");
    EventSink sink;
    flush_queue(to(sink.base_url()));
    // Events 0, 1 and 2 arrive, while the torn fragment alone is dropped.
    EXPECT_EQ(sink.accepted_ids(), (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(queued_ids(queue), std::vector<std::string>{});
}

TEST_F(DeliveryFailure, ABatchFollowsARedirectAndLeavesOnlyOnTheFinalAnswer) {
    EventSink sink;
    // The redirect target is the sink's real events endpoint, so every followed redirect ends at
    // an accepting server.
    const std::string moved_to = sink.base_url() + std::string(kEventsPath);
    // For each code, the batch leaves the queue only because the final answer after the redirect
    // accepted it.
    for (const unsigned status : {301u, 302u, 307u, 308u}) {
        SCOPED_TRACE(status);
        Sandbox::write_file(queue, event_lines(0, 3));
        test_support::LoopbackServer moved(
            [&](const test_support::SeenRequest&, net::IncomingRequest& reply) {
                reply.respond(status, {{"Location", moved_to}}, "");
            });
        flush_queue(to(moved.url()));
        EXPECT_EQ(queued_ids(queue), std::vector<std::string>{});
    }
    // Four redirected flushes of three events each add up to 12 accepted ids at the sink.
    EXPECT_EQ(sink.accepted_ids().size(), 12u);

    // A redirect that leads nowhere keeps the batch for the next flush.
    Sandbox::write_file(queue, event_lines(0, 3));
    test_support::LoopbackServer circle(
        [&](const test_support::SeenRequest& request, net::IncomingRequest& reply) {
            // Points back at the requested target itself, so the chain never reaches a final
            // answer.
            reply.respond(308, {{"Location", request.target}}, "");
        });
    flush_queue(to(circle.url()));
    // The batch stays queued and nothing is logged, as with other failures that produce no answer.
    EXPECT_EQ(queued_ids(queue), numbered_ids(0, 3));
    EXPECT_THAT(log(), IsEmpty());
}

}  // namespace
}  // namespace drukvink::telemetry
