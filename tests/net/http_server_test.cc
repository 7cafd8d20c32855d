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

// A server whose one worker answers every request with the body it read, in 1000-byte reads.
class EchoServer {
public:
    explicit EchoServer(HttpServerLimits limits) {
        const boost::asio::ip::tcp::endpoint loopback(boost::asio::ip::make_address_v4("127.0.0.1"),
                                                      0);
        server_ = HttpServer::listen(loopback, std::move(limits)).value();
        worker_ = std::thread([this] {
            while (auto request = server_->next_request()) {
                request->limit_body(kBodyLimit);
                std::string body;
                char piece[1000];
                for (;;) {
                    const auto read = request->read_body(piece);
                    if (!read) {
                        request->respond(read.error().kind == BodyError::Kind::TooLarge ? 413 : 400,
                                         {}, read.error().message);
                        break;
                    }
                    if (*read == 0) {
                        request->respond(200, {}, body);
                        break;
                    }
                    body.append(piece, *read);
                }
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

HttpServerLimits reading_ahead(std::uint64_t budget) {
    return {.prefetch_body = [](const RequestHead& head) { return head.method() == "POST"; },
            .prefetch_bytes = EchoServer::kBodyLimit,
            .prefetch_budget_bytes = budget};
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

TEST(HttpServerReadAhead, PastTheBudgetTheWorkerReadsOnWhereTheIoThreadStopped) {
    // Room for one 64 KiB piece: the rest of a larger body comes from the socket, and the two
    // parts must join without a byte lost or repeated, chunked or not, on a kept-alive connection.
    EchoServer server(reading_ahead(64 * 1024 + 100));
    const std::string body = pattern(150'000);
    RawConnection client(server.port());
    client.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                chunked(body, 7000));
    EXPECT_EQ(client.read_response(10s).value().body, body);
    client.send(fmt::format("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}",
                            body.size(), body));
    EXPECT_EQ(client.read_response(10s).value().body, body);
    // The budget came back: a small body is read ahead again and answered.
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

}  // namespace
}  // namespace drukvink::net
