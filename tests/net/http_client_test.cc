/*
 * Tests perform, the HTTP client call, against a LoopbackServer whose handler records each
 * SeenRequest and answers it, and against a ScriptedAnswerServer that sends fixed raw bytes. Each
 * test builds the request with designated initializers. It then checks either the response it gets
 * back (status, body, header lookup, body_error) or the kind of HttpFailure. The cases cover
 * bodies given in pieces, error statuses, the time-out, https_only and redirects, including how a
 * POST is resent. They also cover interim and broken answers, the size cap, refused connections
 * and stop_transfers. stop_transfers runs in a child process because it cannot be undone.
 */
#include "net/http_client.h"

#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/child.h"
#include "support/event_sink.h"
#include "support/loopback_server.h"

namespace drukvink::net {
namespace {

using test_support::LoopbackServer;
using test_support::SeenRequest;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

TEST(HttpClient, SendsBodyPiecesAsOneBodyAndReadsTheAnswer) {
    SeenRequest seen;
    LoopbackServer server([&](const SeenRequest& request, IncomingRequest& reply) {
        seen = request;
        reply.respond(201, {{"Content-Type", "application/json"}, {"X-Trace", " a b "}},
                      R"({"jobId":"7"})");
    });
    const std::string large(300'000, 'x');
    // The three body pieces must arrive as one body with a Content-Length equal to their total
    // size, and with no Expect header.
    auto response = perform({.method = "POST",
                             .url = server.url("/api/print-jobs?x=1"),
                             .headers = {{"Content-Type", "multipart/form-data; boundary=b"}},
                             .body = {"--b\r\n", large, "\r\n--b--\r\n"}});
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->body, R"({"jobId":"7"})");
    // Header lookup ignores case and trims the spaces around a value, so " a b " is read as "a b".
    EXPECT_EQ(response->header("content-type"), "application/json");
    EXPECT_EQ(response->header("x-trace"), "a b");
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/api/print-jobs?x=1");
    EXPECT_EQ(seen.header("content-type"), "multipart/form-data; boundary=b");
    EXPECT_EQ(seen.header("content-length"), std::to_string(seen.body.size()));
    EXPECT_EQ(seen.header("expect"), "");
    EXPECT_EQ(seen.body, "--b\r\n" + large + "\r\n--b--\r\n");
}

TEST(HttpClient, AnErrorStatusIsAResponseNotAFailure) {
    LoopbackServer server(
        [](const SeenRequest&, IncomingRequest& reply) { reply.respond(503, {}, "busy"); });
    // A 503 still gives a response holding the status and body, not an HttpFailure.
    auto response = perform({.url = server.url("/")});
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, 503);
    EXPECT_EQ(response->body, "busy");
}

TEST(HttpClient, TheWholeExchangeIsBoundByTheTimeOut) {
    LoopbackServer server([](const SeenRequest&, IncomingRequest& reply) {
        std::this_thread::sleep_for(1500ms);
        reply.respond(200, {}, "late");
    });
    const auto start = std::chrono::steady_clock::now();
    auto response = perform({.url = server.url("/"), .timeout = 200ms});
    EXPECT_FALSE(response.has_value());
    // The handler waits 1500 ms against a 200 ms time-out. Finishing under 1400 ms shows the
    // client gave up without waiting for the late answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1400ms);
}

TEST(HttpClient, RefusesPlainHttpWhenHttpsIsRequired) {
    bool reached = false;
    LoopbackServer server([&](const SeenRequest&, IncomingRequest& reply) {
        reached = true;
        reply.respond(200, {}, "");
    });
    auto response = perform({.url = server.url("/manifest.json"), .https_only = true});
    ASSERT_FALSE(response.has_value());
    EXPECT_THAT(response.error().message, HasSubstr("https"));
    // reached stays false, so the plain http URL was refused before any connection was made.
    EXPECT_FALSE(reached);
}

TEST(HttpClient, RedirectsAreFollowedOnlyWhenAsked) {
    LoopbackServer server([](const SeenRequest& request, IncomingRequest& reply) {
        if (request.target == "/old") {
            reply.respond(302, {{"Location", "/new"}}, "");
        } else {
            reply.respond(200, {{"X-Where", "new"}}, "moved here");
        }
    });
    auto plain = perform({.url = server.url("/old")});
    ASSERT_TRUE(plain.has_value()) << plain.error().message;
    EXPECT_EQ(plain->status, 302);

    auto followed = perform({.url = server.url("/old"), .follow_redirects = true});
    ASSERT_TRUE(followed.has_value()) << followed.error().message;
    EXPECT_EQ(followed->status, 200);
    EXPECT_EQ(followed->body, "moved here");
    // Only the final response's header fields are kept.
    EXPECT_EQ(followed->header("location"), "");
    EXPECT_EQ(followed->header("x-where"), "new");
}

TEST(HttpClient, AMovedPostIsSentAgainWithItsBodyAndA303AsksWithAGet) {
    std::vector<std::string> seen;
    LoopbackServer server([&](const SeenRequest& request, IncomingRequest& reply) {
        seen.push_back(request.method + " " + request.target + " " + request.body);
        if (request.target.starts_with("/old")) {
            // The status to answer with is parsed from the target, so "/old307" answers 307.
            reply.respond(std::stoi(request.target.substr(4)), {{"Location", "/new"}}, "");
        } else {
            reply.respond(200, {}, "here");
        }
    });
    for (const char* status : {"301", "302", "307", "308", "303"}) {
        SCOPED_TRACE(status);
        seen.clear();
        const auto response = perform({.method = "POST",
                                       .url = server.url(std::string("/old") + status),
                                       .body = {"ev", "ents"},
                                       .follow_redirects = true});
        ASSERT_TRUE(response.has_value()) << response.error().message;
        EXPECT_EQ(response->status, 200);
        ASSERT_EQ(seen.size(), 2u);
        // After 301, 302, 307 and 308 the same POST is sent again with the two pieces joined into
        // "events". After 303 it becomes a GET with an empty body, which leaves a trailing space
        // in the recorded line.
        EXPECT_EQ(seen[1], std::string_view(status) == "303" ? "GET /new " : "POST /new events");
    }
}

TEST(HttpClient, AnInterimAnswerAloneIsNoAnswer) {
    // The server sends only a 100 Continue and nothing after it. The client must report a Transfer
    // failure rather than take 100 as the final status.
    test_support::ScriptedAnswerServer server("HTTP/1.1 100 Continue\r\n\r\n");
    const auto response =
        perform({.method = "POST", .url = server.base_url() + "/", .body = {"x"}, .timeout = 5s});
    ASSERT_FALSE(response.has_value()) << "status " << response->status;
    EXPECT_EQ(response.error().kind, HttpFailure::Kind::Transfer);
}

TEST(HttpClient, AnOversizedBodyIsCutOffAndSaidSoWithTheStatusKept) {
    LoopbackServer server([](const SeenRequest&, IncomingRequest& reply) {
        reply.respond(200, {}, std::string(10'000, 'a'));
    });
    // A 10,000-byte body against a 4096-byte cap still gives a response: its status is kept and
    // body_error names the cap. A cap equal to the body's size lets the whole body through.
    auto response = perform({.url = server.url("/"), .max_response_bytes = 4096});
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, 200);
    ASSERT_TRUE(response->body_error.has_value());
    EXPECT_THAT(*response->body_error, HasSubstr("4096"));

    auto fits = perform({.url = server.url("/"), .max_response_bytes = 10'000});
    ASSERT_TRUE(fits.has_value()) << fits.error().message;
    EXPECT_EQ(fits->body.size(), 10'000u);
}

TEST(HttpClient, ARefusedConnectionIsAFailure) {
    std::string url;
    {
        // The server is destroyed when this block ends, so its port no longer accepts connections,
        // and connecting to it must fail as Transfer.
        LoopbackServer server([](const SeenRequest&, IncomingRequest&) {});
        url = server.url("/");
    }
    const auto response = perform({.url = url, .timeout = 2s});
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, HttpFailure::Kind::Transfer);
}

TEST(HttpClient, AnAnswerWhoseBodyBreaksOffKeepsItsStatus) {
    // The header promises 100 bytes, but only 14 arrive before the connection ends. The response
    // keeps status 502 and the partial body, and sets body_error.
    test_support::ScriptedAnswerServer server(
        "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 100\r\n\r\nonly this much");
    const auto response = perform({.url = server.base_url() + "/", .timeout = 5s});
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, 502);
    EXPECT_EQ(response->body, "only this much");
    EXPECT_TRUE(response->body_error.has_value());
}

TEST(HttpClient, StoppingCutsOffAnExchangeUnderWayAndEveryLaterOne) {
    // Stopping cannot be undone, so it happens in a child of its own. The server starts in
    // the child too: a fork while the server's threads run may copy a lock one of them holds.
    DRUKVINK_EXPECT_IN_CHILD([]() -> std::string {
        // The handler sleeps 3 s while another thread calls stop_transfers after 300 ms. The
        // exchange under way must end as Stopped within 2 s, and a later perform must fail as
        // Stopped too. The lambda returns an empty string when every check passes, and otherwise
        // the reason for the first check that failed.
        LoopbackServer server([](const SeenRequest&, IncomingRequest& reply) {
            std::this_thread::sleep_for(3s);
            reply.respond(200, {}, "too late");
        });
        std::thread stopper([] {
            std::this_thread::sleep_for(300ms);
            stop_transfers();
        });
        const auto start = std::chrono::steady_clock::now();
        const auto cut = perform({.url = server.url("/"), .timeout = 60s});
        const auto took = std::chrono::steady_clock::now() - start;
        stopper.join();
        if (cut || cut.error().kind != HttpFailure::Kind::Stopped) return "not cut off as stopped";
        if (took > 2s) return "took too long to stop";
        const auto later = perform({.url = server.url("/"), .timeout = 60s});
        if (later || later.error().kind != HttpFailure::Kind::Stopped) return "a later one ran";
        return "";
    });
}

}  // namespace
}  // namespace drukvink::net
