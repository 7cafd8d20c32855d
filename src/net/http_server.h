#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "util/result.h"

namespace drukvink::net {

class Connection;

// What is known of a request once its header has arrived, before any worker has it.
class RequestHead {
public:
    explicit RequestHead(const Connection& connection) : connection_(&connection) {}

    [[nodiscard]] std::string_view method() const;
    // Whether a header field of this name is present, names compared without regard to case.
    [[nodiscard]] bool has_header(std::string_view name) const;

private:
    const Connection* connection_;
};

// Limits and deadlines of one listening server. The defaults suit a loopback service whose
// clients are print systems polling every few seconds.
struct HttpServerLimits {
    std::size_t header_bytes = 16 * 1024;
    // How long a connection may take to deliver a request's header, idle keep-alive included.
    std::chrono::milliseconds header_deadline{30000};
    // How long one body read may wait for data.
    std::chrono::milliseconds body_read_deadline{30000};
    // How long writing an answer may take.
    std::chrono::milliseconds write_deadline{30000};
    // Pause before accepting again after accept() failed (for example out of descriptors).
    std::chrono::milliseconds accept_backoff{100};
    // The bodies of requests this accepts are read whole on the I/O thread, up to
    // `prefetch_bytes`, before a worker gets the request, so a client that trickles its body
    // holds no worker. A body declared larger is left to the worker. Together the bodies being
    // read this way hold at most `prefetch_budget_bytes`; past that a request goes to a worker
    // with what has arrived, and the worker reads the rest.
    std::function<bool(const RequestHead&)> prefetch_body;
    std::uint64_t prefetch_bytes = 0;
    std::uint64_t prefetch_budget_bytes = 0;
    // Whether a connection may be served, asked on the I/O thread with its socket as soon as it
    // is accepted; a refused one is closed before anything of it is read. None admits all.
    std::function<bool(int socket)> admit;
};

struct HeaderField {
    std::string name;
    std::string value;
};

// Why reading a body stopped early.
struct BodyError {
    enum class Kind {
        TooLarge,  // the body is larger than the limit set with limit_body
        Failed,    // the connection broke, timed out or sent a malformed body
    };
    Kind kind;
    std::string message;
};

// One request whose header has arrived, handed to a worker thread. Its body is read on demand
// (or was read already, see HttpServerLimits::prefetch_body); it must be answered with respond()
// once (a request dropped unanswered closes its connection).
class IncomingRequest {
public:
    explicit IncomingRequest(std::shared_ptr<Connection> connection);
    IncomingRequest(IncomingRequest&&) noexcept;
    IncomingRequest& operator=(IncomingRequest&&) noexcept;
    ~IncomingRequest();

    [[nodiscard]] RequestHead head() const;
    [[nodiscard]] std::string_view method() const;
    [[nodiscard]] std::string_view target() const;
    [[nodiscard]] std::vector<HeaderField> headers() const;
    // Whether a header field of this name is present, names compared without regard to case.
    [[nodiscard]] bool has_header(std::string_view name) const;

    // The declared body length, when the request declared one.
    [[nodiscard]] std::optional<std::uint64_t> content_length() const;

    // Refuse bodies larger than this many bytes: a declared length over it at once, any other
    // body at the piece that passes it.
    void limit_body(std::uint64_t max_bytes);

    // The whole body, without a copy, when the I/O thread has read all of it ahead and it is
    // within the limit; none otherwise, and then read_body gives it (or why it cannot be had).
    [[nodiscard]] std::optional<std::string> take_body();

    // Reads the next piece of the body into `buffer`; 0 means the body is complete. The first
    // call sends "100 Continue" when the client asked for it.
    [[nodiscard]] std::expected<std::size_t, BodyError> read_body(std::span<char> buffer);

    // Sends the answer with a Content-Length. Connections whose body was not read to the end
    // are closed after it. Failures to send are not reported: the client has gone.
    void respond(unsigned status, std::vector<HeaderField> headers, std::string body);

private:
    std::shared_ptr<Connection> connection_;
};

class IoThread;
class RequestQueue;

// An HTTP/1.1 server on one socket address. Connections are accepted and their request headers
// read on the I/O thread; complete headers wait in a queue that worker threads take from. An idle
// client or one slow to send its header therefore never holds a worker; nor does one slow to send
// its body, for the requests whose bodies are read ahead (HttpServerLimits::prefetch_body).
class HttpServer {
public:
    // Listens on the address. Servers may share one I/O thread (make_io_thread); without one
    // the server gets its own. The error text is the operating system's.
    [[nodiscard]] static Result<std::unique_ptr<HttpServer>> listen(
        const boost::asio::ip::tcp::endpoint& endpoint, HttpServerLimits limits = {},
        std::shared_ptr<IoThread> io = nullptr);

    [[nodiscard]] static std::shared_ptr<IoThread> make_io_thread();

    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    [[nodiscard]] std::uint16_t port() const;

    // Blocks until a request arrives; an error once the server is stopped.
    [[nodiscard]] Result<IncomingRequest> next_request();

    // Stops accepting, closes every connection and wakes every waiting worker with an error.
    // Workers must have let go of their requests before the server is destroyed.
    void stop();

private:
    HttpServer() = default;

    std::atomic<bool> stopped_{false};
    std::shared_ptr<IoThread> io_;
    std::shared_ptr<RequestQueue> queue_;
    std::shared_ptr<class Listener> listener_;
};

}  // namespace drukvink::net
