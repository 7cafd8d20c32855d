#include "net/http_server.h"

#include <thread>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/raw_http.h"

namespace drukvink::net {
namespace {

using test_support::RawConnection;
using namespace std::chrono_literals;

// A server whose one worker answers every request with the body it was given and, in the field
// Body-Length, the whole body's length; a body refused gets 413, a broken one 400.
class EchoServer {
public:
    explicit EchoServer(HttpServerLimits limits) {
        const boost::asio::ip::tcp::endpoint loopback(boost::asio::ip::make_address_v4("127.0.0.1"),
                                                      0);
        server_ = HttpServer::listen(loopback, std::move(limits)).value();
        worker_ = std::thread([this] {
            while (auto request = server_->next_request()) {
                const auto outcome = request->body_outcome();
                if (outcome == BodyOutcome::TooLarge || outcome == BodyOutcome::Failed) {
                    request->respond(outcome == BodyOutcome::TooLarge ? 413 : 400, {},
                                     request->body_failure());
                    continue;
                }
                request->respond(200, {{"Body-Length", fmt::format("{}", request->body_length())}},
                                 request->take_body());
            }
        });
    }
    ~EchoServer() {
        server_->stop();
        worker_.join();
    }
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;

    std::uint16_t port() const { return server_->port(); }

    static constexpr std::uint64_t kBodyLimit = 1024 * 1024;

private:
    std::unique_ptr<HttpServer> server_;
    std::thread worker_;
};

// Bodies up to kBodyLimit, none longer read; `budget` shared by the bodies being read.
HttpServerLimits reading_ahead(std::uint64_t budget) {
    return {.body_bytes = EchoServer::kBodyLimit,
            .drained_body_bytes = EchoServer::kBodyLimit,
            .read_budget_bytes = budget};
}

std::string chunked(const std::string& body, std::size_t piece) {
    std::string out;
    for (std::size_t at = 0; at < body.size(); at += piece) {
        const auto part = body.substr(at, piece);
        out += fmt::format("{:x}\r\n{}\r\n", part.size(), part);
    }
    return out + "0\r\n\r\n";
}

std::string pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return text;
}

TEST(HttpServerReadAhead, ATricklingBodyHoldsNoWorker) {
    EchoServer server(reading_ahead(1024 * 1024));
    RawConnection slow(server.port());
    slow.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n01234");

    RawConnection other(server.port());
    other.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
    const auto answered = other.read_response(5s);
    ASSERT_TRUE(answered.has_value()) << "the only worker waits for the slow body";
    EXPECT_EQ(answered->body, "abc");

    slow.send("56789");
    EXPECT_EQ(slow.read_response(5s).value().body, "0123456789");
}

TEST(HttpServerReadAhead, ABodyLargerThanTheWholeBudgetIsStillReadWhole) {
    // Room for less than either body: a body's reservation is cut to the whole budget, so it is
    // still read whole, without a byte lost or repeated, chunked or not, on a kept-alive
    // connection.
    EchoServer server(reading_ahead(64 * 1024 + 100));
    const std::string body = pattern(150'000);
    RawConnection client(server.port());
    client.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                chunked(body, 7000));
    EXPECT_EQ(client.read_response(10s).value().body, body);
    client.send(fmt::format("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}",
                            body.size(), body));
    EXPECT_EQ(client.read_response(10s).value().body, body);
    // The budget came back: a small body is read again and answered.
    client.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(client.read_response(10s).value().body, "ok");
}

TEST(HttpServerReadAhead, LimitsAndBrokenBodiesReachTheWorkerAsErrors) {
    EchoServer server(reading_ahead(8 * 1024 * 1024));
    {
        // A chunked body passing the limit stops at the chunk that would pass it.
        RawConnection client(server.port());
        client.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                    chunked(pattern(EchoServer::kBodyLimit + 1), 64 * 1024));
        const auto answer = client.read_response(10s).value();
        EXPECT_EQ(answer.status, 413u);
        EXPECT_TRUE(client.closed_by_peer());
    }
    {
        RawConnection client(server.port());
        client.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly this");
        client.finish_sending();
        EXPECT_EQ(client.read_response(10s).value().status, 400u);
    }
    {
        // Asked for, "100 Continue" comes before the body is read, and only once.
        RawConnection client(server.port());
        client.send(
            "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
        EXPECT_EQ(client.read_available(300ms), "HTTP/1.1 100 Continue\r\n\r\n");
        client.send("body");
        const auto answer = client.read_response(10s).value();
        EXPECT_EQ(answer.body, "body");
    }
}

TEST(HttpServerReadAhead, ABodyWithoutRoomWaitsUntilTheBodyBeforeItIsHandedOver) {
    EchoServer server(reading_ahead(1000));
    RawConnection first(server.port());
    first.send("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 600\r\n\r\n");
    // Sent as its body starts being read, so its room is taken by now.
    ASSERT_EQ(first.read_available(300ms), "HTTP/1.1 100 Continue\r\n\r\n");
    const std::string body = pattern(600);
    first.send(body.substr(0, 300));

    // A chunked body reserves the whole budget, so it waits until the first is handed over.
    RawConnection large(server.port());
    large.send(
        "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nxyz\r\n0\r\n\r\n");
    EXPECT_EQ(large.read_available(300ms), "") << "its body was read without room";
    // Neither holds the worker, and a small body that fits what is left passes the waiting one.
    RawConnection small(server.port());
    small.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(small.read_response(5s).value().body, "ok");

    first.send(body.substr(300));
    EXPECT_EQ(first.read_response(5s).value().body, body);
    EXPECT_EQ(large.read_response(5s).value().body, "xyz");
}

TEST(HttpServerReadAhead, ABodyPastWhatIsKeptIsReadToItsEndAndItsLengthTold) {
    EchoServer server(
        {.body_bytes = 1000, .drained_body_bytes = 100'000, .read_budget_bytes = 1000});
    const std::string body = pattern(50'000);
    RawConnection client(server.port());
    for (const auto& request :
         {fmt::format("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}", body.size(),
                      body),
          "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
              chunked(body, 7000)}) {
        client.send(request);
        const auto answer = client.read_response(10s).value();
        EXPECT_EQ(answer.body, body.substr(0, 1000));
        EXPECT_EQ(answer.header("Body-Length"), "50000");
    }
    // Read to its end, such a body leaves the connection serving.
    client.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(client.read_response(10s).value().body, "ok");

    // Past what is read at all, a body is refused and its connection closed: a declared length
    // at once, without "100 Continue", a chunked body at the chunk that passes it.
    for (const auto& request : {std::string("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                                            "Content-Length: 100001\r\n\r\n"),
                                "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                    chunked(pattern(100'001), 7000)}) {
        RawConnection refused(server.port());
        refused.send(request);
        EXPECT_EQ(refused.read_response(10s).value().status, 413u);
        EXPECT_TRUE(refused.closed_by_peer());
    }
}

}  // namespace
}  // namespace drukvink::net
