/*
 * Drives the IPP service over real sockets with hand-written HTTP, and also calls handle_request
 * directly on an IppPrinter. The tests check how each request is answered and what the hooks
 * report. HookLog records every hook call under one mutex so the test thread can read it while the
 * service's threads call in. The fixture starts a service on port 0 and reads back the port it
 * got. The tests cover method and origin refusal, Expect: 100-continue, body size limits, chunked
 * decoding, keep-alive and ambiguous framing, and check that idle, slow, non-reading or
 * job-handing clients never keep a status poll from being answered.
 */
#include "ipp/ipp_service.h"

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "ipp/codec.h"
#include "ipp/ipp_bytes.h"
#include "support/raw_http.h"
#include "util/file_io.h"

namespace drukvink::ipp {
namespace {

using test_support::post_request;
using test_support::RawConnection;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Everything the hooks were told, in order.
struct HookLog {
    // Guards all three vectors, since the hooks run on service threads while the test reads them.
    std::mutex mutex;
    std::vector<std::uint16_t> listening;
    std::vector<std::pair<IppErrorKind, std::string>> errors;
    // Each request's operation id, paired with the byte length of its IPP body as the service
    // received it.
    std::vector<std::pair<std::uint16_t, std::size_t>> requests;

    // The lambdas capture this, so the HookLog must outlive the service that calls them. on_job
    // stays empty, so no job is handed anywhere.
    IppHooks hooks() {
        return IppHooks{
            .on_listening =
                [this](std::uint16_t port) {
                    std::lock_guard lock(mutex);
                    listening.push_back(port);
                },
            .on_error =
                [this](IppErrorKind kind, const std::string& message) {
                    std::lock_guard lock(mutex);
                    errors.emplace_back(kind, message);
                },
            .on_request =
                [this](std::uint16_t operation, std::size_t length) {
                    std::lock_guard lock(mutex);
                    requests.emplace_back(operation, length);
                },
            .on_job = {},
        };
    }
    // Copies under the lock, so the caller gets a snapshot that later hook calls cannot change.
    std::vector<std::pair<std::uint16_t, std::size_t>> seen_requests() {
        std::lock_guard lock(mutex);
        return requests;
    }
    std::vector<std::pair<IppErrorKind, std::string>> seen_errors() {
        std::lock_guard lock(mutex);
        return errors;
    }
};

class IppEndpoint : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 lets the service pick a free port, which is then read back for clients to connect
        // to.
        service = start_ipp_service("tronkveld", 0, log.hooks());
        ASSERT_NE(service, nullptr);
        port = service->port();
    }

    HookLog log;
    std::unique_ptr<IppService> service;
    std::uint16_t port = 0;
};

// Get-Jobs: answered with the operation attributes alone, which keeps expectations short.
std::string get_jobs(std::uint32_t request_id = 1) {
    return bytes::head(0x000A, request_id) + bytes::operation_group() + bytes::octet(0x03);
}

TEST_F(IppEndpoint, ReportsListeningOnceAndAnswersPostsOnAnyPath) {
    // The listening hook fired exactly once, with the port that was actually bound.
    EXPECT_THAT(log.listening, ::testing::ElementsAre(port));
    for (const char* target : {"/ipp/print", "/", "/ipp/print/sub?x=1"}) {
        RawConnection client(port);
        client.send(post_request(get_jobs(5), {}, target));
        const auto response = client.read_response().value();
        EXPECT_EQ(response.status, 200u) << target;
        EXPECT_EQ(response.header("Content-Type"), "application/ipp");
        // Version 1.1, successful-ok, the request id echoed.
        EXPECT_EQ(response.body.substr(0, 8), operation_response(5).substr(0, 8));
        EXPECT_THAT(response.body, StartsWith(bytes::head(0, 5)));
    }
}

TEST_F(IppEndpoint, RefusesOtherMethodsAndOrigins) {
    // The method is matched case-sensitively, so lowercase post is refused like GET, with 405 and
    // an empty body.
    for (const char* method : {"GET", "HEAD", "PUT", "post"}) {
        RawConnection client(port);
        client.send(
            fmt::format("{} /ipp/print HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", method));
        const auto response = client.read_response().value();
        EXPECT_EQ(response.status, 405u) << method;
        EXPECT_EQ(response.body, "");
    }
    // An Origin in any letter case is refused before the body is read: the client that waits
    // for "100 Continue" gets the refusal instead.
    for (const char* name : {"Origin", "oRiGiN"}) {
        RawConnection client(port);
        client.send(fmt::format(
            "POST / HTTP/1.1\r\nHost: x\r\n{}: http://evil.test\r\nExpect: 100-continue\r\n"
            "Content-Length: 100\r\n\r\n",
            name));
        // The announced 100-byte body is never sent, so any answer here must come from the headers
        // alone.
        const std::string answer = client.read_available(1000ms);
        EXPECT_THAT(answer, StartsWith("HTTP/1.1 403")) << name;
        EXPECT_THAT(answer, ::testing::Not(HasSubstr("100 Continue")));
    }
    // None of the refused requests reached on_request.
    EXPECT_TRUE(log.seen_requests().empty());
}

TEST_F(IppEndpoint, SendsContinueOnlyWhenTheBodyIsRead) {
    RawConnection client(port);
    const std::string body = get_jobs(9);
    client.send(fmt::format(
        "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: {}\r\n\r\n",
        body.size()));
    // The interim answer arrives before a single body byte has been sent.
    EXPECT_EQ(client.read_available(300ms), "HTTP/1.1 100 Continue\r\n\r\n");
    client.send(body);
    const auto response = client.read_response().value();
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body, operation_response(9));
}

TEST_F(IppEndpoint, ShortBodiesAreRefusedAndTheHeaderAloneIsAnOperation) {
    {
        RawConnection client(port);
        // Seven bytes are one short of the IPP header, so the HTTP layer answers 400 and
        // on_request is never called.
        client.send(post_request("1234567"));
        EXPECT_EQ(client.read_response().value().status, 400u);
    }
    EXPECT_TRUE(log.seen_requests().empty());

    RawConnection client(port);
    // A body holding only the header is still an operation and gets the full 72-byte operation
    // response. The reported length is the 8 header bytes.
    client.send(post_request(bytes::head(0x4002, 77)));
    const auto response = client.read_response().value();
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body, operation_response(77));
    EXPECT_EQ(response.body.size(), 72u);
    EXPECT_THAT(log.seen_requests(),
                ::testing::ElementsAre(std::pair<std::uint16_t, std::size_t>(0x4002, 8)));
}

TEST_F(IppEndpoint, AcceptsTheLargestBodyAndAnswersLargerOnesWhenTheyHaveBeenSent) {
    std::string body = get_jobs(3);
    // Padding after the end tag grows the body to exactly the limit, and the parser takes that
    // padding as the document.
    body.resize(config::kMaxDocumentBytes, 'x');
    {
        RawConnection client(port);
        client.send(post_request(body));
        const auto response = client.read_response(30s).value();
        EXPECT_EQ(response.status, 200u);
    }
    // The reported length is the whole body, padding included.
    EXPECT_EQ(log.seen_requests().back().second, config::kMaxDocumentBytes);

    // Declared larger than anything the service reads to its end: refused at once, before a
    // byte of the body is read.
    RawConnection declared(port);
    declared.send(fmt::format("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n",
                              (std::uint64_t{1} << 30) + 1));
    const auto refused = declared.read_response().value();
    EXPECT_EQ(refused.status, 413u);
    EXPECT_TRUE(declared.closed_by_peer());

    // One byte over the limit, chunked: read to its end, then refused. An operation without a
    // job has no IPP answer for it, so it is answered on the HTTP level.
    RawConnection chunked(port);
    chunked.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    // The first chunk carries exactly kMaxDocumentBytes, with its size written in hex. The next
    // chunk adds one byte, and the zero chunk ends the body.
    chunked.send(fmt::format("{:x}\r\n", config::kMaxDocumentBytes) + body + "\r\n");
    chunked.send("1\r\nx\r\n0\r\n\r\n");
    EXPECT_EQ(chunked.read_response(30s).value().status, 413u);
    ASSERT_EQ(log.seen_requests().size(), 2u);
    // The oversized body was still reported, at kMaxDocumentBytes + 1 bytes, even though it was
    // refused.
    EXPECT_EQ(log.seen_requests().back().second, config::kMaxDocumentBytes + 1);
}

TEST_F(IppEndpoint, ClientsThatNeverReadTheirAnswersHoldNoWorker) {
    // Eight clients pipeline status queries and never read an answer: the answers pile up in
    // their sockets until writing would wait.
    const std::string query =
        post_request(bytes::head(0x000B, 1) + bytes::operation_group() + "\x03");
    std::string pipelined;
    for (int i = 0; i < 3000; ++i)
        pipelined += query;
    std::vector<UniqueFd> silent;
    for (int c = 0; c < 8; ++c) {
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // A 4096-byte receive buffer fills after a few answers, so the server's writes to these
        // clients soon cannot proceed.
        const int small = 4096;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // As much as goes without waiting: the server stops reading once it cannot answer.
        std::size_t sent = 0;
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        // With MSG_DONTWAIT a full socket shows up as a failed send, which sleeps and retries
        // until the two-second deadline. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
        while (sent < pipelined.size() && std::chrono::steady_clock::now() < deadline) {
            const ssize_t n = ::send(fd.get(), pipelined.data() + sent, pipelined.size() - sent,
                                     MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else {
                std::this_thread::sleep_for(10ms);
            }
        }
        // The sockets stay open and unread for the rest of the test.
        silent.push_back(std::move(fd));
    }
    // Time for the answers to fill every socket on the way to those clients.
    std::this_thread::sleep_for(1s);
    // A client that reads is answered at once, over and over.
    RawConnection probe(port);
    for (std::uint32_t i = 1; i <= 20; ++i) {
        const auto started = std::chrono::steady_clock::now();
        probe.send(post_request(get_jobs(i)));
        const auto answer = probe.read_response(5s);
        ASSERT_TRUE(answer.has_value()) << "probe " << i << " got no answer";
        EXPECT_EQ(answer->body, operation_response(i));
        // Each answer must come within 2 s. A worker left waiting on a silent client's full socket
        // would hold up the probe.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    }
}

TEST_F(IppEndpoint, DecodesChunkedBodiesAndKeepsConnectionsAlive) {
    const std::string body = get_jobs(11);
    RawConnection client(port);
    client.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Splits the body into a 5-byte chunk and a chunk holding the rest, with its size in hex,
    // followed by the zero-size last chunk.
    client.send(fmt::format("5\r\n{}\r\n{:x}\r\n{}\r\n0\r\n\r\n", body.substr(0, 5),
                            body.size() - 5, body.substr(5)));
    EXPECT_EQ(client.read_response().value().body, operation_response(11));

    // The same connection carries the next request.
    client.send(post_request(get_jobs(12)));
    EXPECT_EQ(client.read_response().value().body, operation_response(12));
    EXPECT_EQ(log.seen_requests().size(), 2u);
    // The logged length is the decoded body, without the chunk framing.
    EXPECT_EQ(log.seen_requests().front().second, body.size());
}

TEST_F(IppEndpoint, RefusesAmbiguousFramingAndClosesTheConnection) {
    const std::string body = get_jobs();
    // Each case leaves the body length ambiguous, unsupported or unreadable: both length headers
    // in either order, any coding other than chunked alone, chunked named twice, two differing
    // lengths, a negative or non-numeric length, or a 20000-byte header line.
    const std::string cases[] = {
        fmt::format("Content-Length: {}\r\nTransfer-Encoding: chunked\r\n", body.size()),
        fmt::format("Transfer-Encoding: chunked\r\nContent-Length: {}\r\n", body.size()),
        "Transfer-Encoding: gzip\r\n",
        "Transfer-Encoding: gzip, chunked\r\n",
        "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
        fmt::format("Content-Length: {}\r\nContent-Length: {}\r\n", body.size(), body.size() + 1),
        "Content-Length: -1\r\n",
        "Content-Length: 12abc\r\n",
        "X-Big: " + std::string(20000, 'a') + "\r\n",
    };
    for (const auto& fields : cases) {
        RawConnection client(port);
        client.send("POST / HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n" + body);
        const auto response = client.read_response();
        ASSERT_TRUE(response.has_value()) << fields.substr(0, 60);
        EXPECT_EQ(response->status, 400u) << fields.substr(0, 60);
        // After such a refusal the connection is closed, because where the next request would
        // begin is unknown.
        EXPECT_TRUE(client.closed_by_peer()) << fields.substr(0, 60);
    }
    EXPECT_TRUE(log.seen_requests().empty());
}

TEST_F(IppEndpoint, ABrokenBodyIsReportedAndAnswered400) {
    RawConnection client(port);
    client.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n0123456789");
    // Half-closes after 10 of the 1000 announced bytes, so reading the body fails.
    client.finish_sending();
    EXPECT_EQ(client.read_response().value().status, 400u);
    const auto errors = log.seen_errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, IppErrorKind::Request);
    EXPECT_THAT(errors[0].second, StartsWith("Body lezen mislukt: "));
    // The message carries a reason after the prefix, not the prefix alone.
    EXPECT_GT(errors[0].second.size(), std::string("Body lezen mislukt: ").size());
}

TEST_F(IppEndpoint, AnswersOverIpv6WithTheSamePrinter) {
    // Skipped when the service found no IPv6 loopback to bind.
    if (!service->listening_on_ipv6()) {
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    }
    RawConnection client(port, /*ipv6=*/true);
    client.send(post_request(get_jobs(4)));
    EXPECT_EQ(client.read_response().value().body, operation_response(4));
    // The printer still names itself by its IPv4 address.
    client.send(post_request(bytes::head(0x000B, 5) + bytes::operation_group() + "\x03"));
    EXPECT_THAT(client.read_response().value().body,
                HasSubstr(fmt::format("ipp://127.0.0.1:{}/ipp/print", port)));
}

TEST_F(IppEndpoint, IdleAndSlowClientsDoNotHoldTheWorkers) {
    // More idle connections than workers, and one client dribbling its header.
    std::vector<std::unique_ptr<RawConnection>> idle;
    // Forty connections that never send anything.
    for (int i = 0; i < 40; ++i) {
        idle.push_back(std::make_unique<RawConnection>(port));
    }
    RawConnection slow(port);
    // The header stops mid-field, so the service has to wait for the rest of it without tying up a
    // worker.
    slow.send("POST / HTTP/1.1\r\nHo");
    // Nor do more bodies arriving slowly than there are workers.
    std::vector<std::unique_ptr<RawConnection>> slow_bodies;
    for (int i = 0; i < 12; ++i) {
        slow_bodies.push_back(std::make_unique<RawConnection>(port));
        // Only the first 70 characters of a request with a 10-byte body are sent, so none of these
        // requests ever completes.
        slow_bodies.back()->send(post_request("0123456789").substr(0, 70));
    }
    RawConnection client(port);
    client.send(post_request(get_jobs(8)));
    // Would wait for the header deadline (30 s) if the idle ones held the workers.
    const auto response = client.read_response(5s);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->body, operation_response(8));
}

TEST(IppService, AStatusPollIsAnsweredWhileEveryWorkerHandsOffAJob) {
    // Hand-offs that do not end until the test lets them: as many jobs as the service has
    // workers on IPv4, each waiting for a web app that does not answer.
    std::mutex mutex;
    std::condition_variable changed;
    int handing_off = 0;
    bool let_go = false;
    IppHooks hooks;
    // Each job hook counts itself in and then blocks until let_go is set, keeping its thread busy.
    hooks.on_job = [&](std::uint32_t, const std::filesystem::path&) -> JobResult {
        std::unique_lock lock(mutex);
        ++handing_off;
        changed.notify_all();
        changed.wait(lock, [&] { return let_go; });
        return {};
    };
    auto service = start_ipp_service("tronkveld", 0, std::move(hooks));
    ASSERT_NE(service, nullptr);
    const std::string print_job =
        bytes::head(0x0002, 1) + bytes::operation_group() + bytes::octet(0x03) + "%PDF-1.4";
    std::vector<std::unique_ptr<RawConnection>> printing;
    // Four print jobs, as many as the comment above gives for the service's IPv4 workers.
    for (int i = 0; i < 4; ++i) {
        printing.push_back(std::make_unique<RawConnection>(service->port()));
        printing.back()->send(post_request(print_job));
    }
    {
        // One job is handed off at a time; the others' workers wait for it.
        std::unique_lock lock(mutex);
        // The wait succeeds once exactly one hook is running; the other jobs are expected to queue
        // behind it rather than enter the hook.
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return handing_off == 1; }));
    }
    // Gives the other three jobs time to reach their workers before the poll is sent.
    std::this_thread::sleep_for(200ms);

    RawConnection poll(service->port());
    poll.send(post_request(get_jobs(9)));
    const auto polled = poll.read_response(5s);
    {
        std::lock_guard lock(mutex);
        // Set before the assertion below, so a failing poll still releases every blocked hook
        // before the test returns.
        let_go = true;
    }
    changed.notify_all();
    ASSERT_TRUE(polled.has_value()) << "the poll waited for a worker";
    EXPECT_EQ(polled->body, operation_response(9));
    // Once the hooks are released, every print connection gets its 200.
    for (auto& connection : printing) {
        const auto answered = connection->read_response(10s);
        ASSERT_TRUE(answered.has_value());
        EXPECT_EQ(answered->status, 200u);
    }
}

TEST(IppStartup, ABusyPortIsReportedOnceAndNothingRuns) {
    // Hold a port on 127.0.0.1 the way another program would.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof addr;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &length);
    const std::uint16_t busy = ntohs(addr.sin_port);

    HookLog log;
    auto service = start_ipp_service("tronkveld", busy, log.hooks());
    // Starting on a taken port returns no service. It reports exactly one Startup error, carrying
    // the system's reason in its message, and never reports listening.
    EXPECT_EQ(service, nullptr);
    EXPECT_TRUE(log.listening.empty());
    ASSERT_EQ(log.errors.size(), 1u);
    EXPECT_EQ(log.errors[0].first, IppErrorKind::Startup);
    EXPECT_EQ(log.errors[0].second,
              fmt::format("Poort {} bezet of geblokkeerd: Address already in use", busy));
    ::close(holder);
}

TEST(HandleRequest, ParsesReportsAndDispatches) {
    HookLog log;
    // The printer is driven through handle_request alone, with no sockets involved.
    IppPrinter server("tronkveld", 6310, log.hooks());
    // Five bytes are shorter than the header, so the reply is a bare HTTP status.
    EXPECT_EQ(handle_request(server, "short"), IppReply(HttpStatus{400}));
    for (const std::uint16_t operation : {0x0003, 0x0004, 0x0007, 0x000A, 0x003C, 0x4002}) {
        // Version 2.0 requests for several operations, each with id 1000 plus its operation code.
        // Each one gets only the operation response, with its id echoed.
        const std::string body = bytes::head(operation, 1000 + operation, 2, 0) +
                                 bytes::operation_group() + bytes::octet(0x03);
        EXPECT_EQ(handle_request(server, body), IppReply(operation_response(1000 + operation)))
            << operation;
    }
    // All six operations were reported; the too-short body was not.
    EXPECT_EQ(log.requests.size(), 6u);
    // header 8 + group tag 1 + charset 28 + language 34 + end tag 1
    EXPECT_EQ(log.requests.back(), (std::pair<std::uint16_t, std::size_t>(0x4002, 72)));
}

}  // namespace
}  // namespace drukvink::ipp
