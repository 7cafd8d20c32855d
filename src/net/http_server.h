#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "util/result.h"

namespace drukvink::net {

struct RequestParts;
class IncomingRequest;

struct HeaderField {
    std::string name;
    std::string value;
};

// What is known of a request once its header has arrived.
class RequestHead {
public:
    explicit RequestHead(const RequestParts& parts) : parts_(&parts) {}

    [[nodiscard]] std::string_view method() const;
    [[nodiscard]] std::string_view target() const;
    [[nodiscard]] std::vector<HeaderField> headers() const;
    // Whether a header field of this name is present, names compared without regard to case.
    [[nodiscard]] bool has_header(std::string_view name) const;

private:
    const RequestParts* parts_;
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
    // A request's body is read whole on the I/O thread before a worker gets the request, so a
    // client that trickles its body holds no worker. This much of a body is kept.
    std::uint64_t body_bytes = 1024 * 1024;
    // A longer body, up to this length, is still read to its end with only its first
    // `body_bytes` kept, so that its client gets a proper answer instead of a broken connection.
    // Beyond it a body is refused: a declared length at once, unread; a chunked body at the
    // chunk that passes it. Never less than `body_bytes`.
    std::uint64_t drained_body_bytes = 1024 * 1024;
    // What the bodies being read may keep together (see ReadBudget); a body that finds it used
    // up waits for room.
    std::uint64_t read_budget_bytes = 8 * 1024 * 1024;
    // Whether a request's body is wanted at all, asked with its head; one that is not wanted is
    // left unread (BodyOutcome::NotRead). None wants every body.
    std::function<bool(const RequestHead&)> wants_body;
    // Whether a connection may be served, asked on the I/O thread with its socket as soon as it
    // is accepted; a refused one is closed before anything of it is read. None admits all.
    std::function<bool(int socket)> admit;
    // Answers a request on the I/O thread, without handing it to a worker, when that can be done
    // at once: asked with every request whose body is complete, it answers true once it has
    // responded and false (not having responded) to leave the request to the workers. It runs
    // between the reads of every connection, so it must never wait: no network, no lock held
    // long. A worker's wake-up and its hand-back cost a cheap request more than its answer does.
    std::function<bool(IncomingRequest&)> answer_at_once;
};

// What became of a request's body by the time a worker has the request.
enum class BodyOutcome {
    Complete,   // read whole (an absent body is complete and empty)
    Oversized,  // longer than body_bytes and read to its end: its first body_bytes are kept
    TooLarge,   // longer than drained_body_bytes: refused, not read to its end
    Failed,     // the connection broke, timed out or sent a malformed body
    NotRead,    // not wanted (HttpServerLimits::wants_body), so left unread
};

// One request, its body read as far as it will be, handed to a worker thread. It must be
// answered with respond() once; a request dropped unanswered closes its connection.
class IncomingRequest {
public:
    explicit IncomingRequest(std::unique_ptr<RequestParts> parts);
    IncomingRequest(IncomingRequest&&) noexcept;
    IncomingRequest& operator=(IncomingRequest&&) noexcept;
    ~IncomingRequest();

    [[nodiscard]] RequestHead head() const { return RequestHead(*parts_); }
    [[nodiscard]] std::string_view method() const { return head().method(); }
    [[nodiscard]] std::string_view target() const { return head().target(); }
    [[nodiscard]] std::vector<HeaderField> headers() const { return head().headers(); }
    // Whether a header field of this name is present, names compared without regard to case.
    [[nodiscard]] bool has_header(std::string_view name) const { return head().has_header(name); }

    [[nodiscard]] BodyOutcome body_outcome() const;
    // The body (Complete), or its first body_bytes (Oversized); empty otherwise.
    [[nodiscard]] const std::string& body() const;
    [[nodiscard]] std::string take_body();
    // The length of the whole body, Complete or Oversized.
    [[nodiscard]] std::uint64_t body_length() const;
    // Why the body is not all here (TooLarge, Failed).
    [[nodiscard]] const std::string& body_failure() const;

    // Sends the answer with a Content-Length. Connections whose body was not read to its end
    // are closed after it. Failures to send are not reported: the client has gone.
    void respond(unsigned status, const std::vector<HeaderField>& headers, std::string_view body);

private:
    friend class RequestQueue;
    friend class Listener;
    // Called as a worker takes the request, or as it is answered at once: its body no longer
    // counts against the read budget.
    void release_read_budget();

    std::unique_ptr<RequestParts> parts_;
};

class IoThread;
class RequestQueue;

// An HTTP/1.1 server on one socket address. Connections are accepted and their requests read,
// header and body, on the I/O thread; complete requests wait in a queue that worker threads take
// from. An idle client, or one slow to send its header or its body, therefore never holds a
// worker, and a worker never reads a socket.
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
