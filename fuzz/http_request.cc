// Raw bytes from a client, through the HTTP server's header policy and body reader to an IPP
// answer. The server listens on 127.0.0.1 once per process; each input is sent over a fresh
// connection whose sending side is then shut, and the answer is read until the server closes.
// The worker does what the IPP endpoint's workers do (method, Origin, whole body, handling),
// with a small body limit so that refusing large bodies is reached with small inputs.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <variant>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "fuzz_support.h"
#include "ipp/ipp_service.h"
#include "net/http_server.h"
#include "util/file_io.h"

namespace {

using namespace std::chrono_literals;
using drukvink::fuzz::require;
namespace ipp = drukvink::ipp;
namespace net = drukvink::net;

constexpr std::size_t kBodyLimit = 8192;
constexpr std::size_t kReadBudget = 3001;
// The server gives up on a silent client after 2 s; a client that waits far longer than that
// for the end of the answer has found a hang.
constexpr auto kAnswerLimit = 20s;

void answer(net::IncomingRequest& request) {
    if (request.method() != "POST") {
        request.respond(405, {}, {});
        return;
    }
    if (request.has_header("Origin")) {
        request.respond(403, {}, {});
        return;
    }
    const auto outcome = request.body_outcome();
    if (outcome == net::BodyOutcome::TooLarge) {
        request.respond(413, {}, {});
        return;
    }
    if (outcome != net::BodyOutcome::Complete) {
        // Nothing is drained past the limit, and every POST body without Origin is wanted.
        require(outcome == net::BodyOutcome::Failed, "a body is kept whole, refused or broken");
        request.respond(400, {}, {});
        return;
    }
    const std::string body = request.take_body();
    require(body.size() <= kBodyLimit, "the body reader never passes the limit");
    // A fresh state per request keeps inputs independent of each other.
    ipp::IppPrinter state("tronkveld", 6310, {});
    const auto reply = ipp::handle_request(state, body);
    if (const auto* status = std::get_if<ipp::HttpStatus>(&reply)) {
        request.respond(status->code, {}, {});
    } else {
        request.respond(200, {{"Content-Type", "application/ipp"}}, std::get<std::string>(reply));
    }
}

// The server and its worker live until the process ends, as the endpoint's do; they are never
// torn down, so no worker can outlive the queue it waits on.
std::uint16_t start_service() {
    static const std::uint16_t port = [] {
        (void)drukvink::fuzz::private_temp_dir();
        net::HttpServerLimits limits;
        limits.header_deadline = 2s;
        limits.body_read_deadline = 2s;
        limits.write_deadline = 2s;
        // Bodies are read on the I/O thread as the endpoint's are, with a read budget smaller
        // than the body limit, so that a body's reservation is also cut to the whole budget.
        limits.body_bytes = kBodyLimit;
        limits.drained_body_bytes = kBodyLimit;
        limits.read_budget_bytes = kReadBudget;
        limits.wants_body = [](const net::RequestHead& head) {
            return head.method() == "POST" && !head.has_header("Origin");
        };
        const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address_v4("127.0.0.1"),
                                                      0);
        auto http = net::HttpServer::listen(endpoint, limits);
        if (!http) drukvink::fuzz::fail("the server listens on loopback");
        net::HttpServer* server = http->release();
        std::thread([server] {
            for (;;) {
                auto request = server->next_request();
                if (!request) return;
                answer(*request);
            }
        }).detach();
        return server->port();
    }();
    return port;
}

drukvink::UniqueFd connect_to(std::uint16_t port) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        drukvink::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        require(fd.valid(), "a client socket");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            return fd;
        }
        // A full backlog or a burst of closing sockets passes; anything lasting is a fault.
        std::this_thread::sleep_for(10ms);
    }
    require(false, "the server accepts connections");
    return {};
}

}  // namespace

// NOLINTNEXTLINE(readability-identifier-naming): the name libFuzzer calls
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = drukvink::fuzz::as_text(data, size);
    const auto fd = connect_to(start_service());
    const timeval limit{.tv_sec = std::chrono::seconds(kAnswerLimit).count(), .tv_usec = 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

    // The server may answer and close before it has everything (a refused header, say).
    for (std::size_t sent = 0; sent < input.size();) {
        const auto n = ::send(fd.get(), input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd.get(), SHUT_WR);

    std::string answer_bytes;
    char buffer[4096];
    for (;;) {
        const auto n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        require(!(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)),
                "the server answers and closes a finished connection in time");
        if (n <= 0) break;  // closed, or reset after a refusal
        answer_bytes.append(buffer, static_cast<std::size_t>(n));
    }
    require(answer_bytes.empty() || answer_bytes.starts_with("HTTP/1.1 "),
            "whatever comes back is an HTTP/1.1 answer");
    require(!input.empty() || answer_bytes.empty(), "an empty connection gets no answer");

    // Reset rather than linger, so millions of connections leave no TIME_WAIT behind.
    const linger reset{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    return 0;
}
