// One class in one file, longer than most here: the connection's header reads, the bodies read
// ahead on the I/O thread and a worker's body reads and answer all work on the same socket,
// read buffer and per-request state (RequestBody), and hand over to each other on the I/O
// thread; split into files of their own they would each need all of it.

#include "net/http_connection.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <limits>
#include <mutex>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "net/header_text.h"

namespace drukvink::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string_view sv(beast::string_view s) {
    return {s.data(), s.size()};
}

}  // namespace

// What a connection knows of the body of the request it is serving; a new request starts from
// a fresh one.
struct RequestBody {
    std::optional<std::uint64_t> limit;  // the worker's, once it has set one
    std::uint64_t served = 0;            // of a body read ahead, what the worker has had
    bool limits_checked = false;
    bool continue_owed = false;  // the client waits for "100 Continue" before sending
    bool failed = false;
    // The body read ahead on the I/O thread, how much of it the worker has had, and the budget
    // it holds; what stopped the reading early.
    bool read_ahead = false;
    std::string prefetched;
    std::size_t prefetch_served = 0;
    std::uint64_t prefetch_held = 0;
    std::optional<BodyError> prefetch_error;
};

// One client connection. Lives on the I/O thread between requests; while a worker holds its
// request, the worker's reads and the answer are run on the I/O thread on its behalf.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, HttpServerLimits limits, HandToWorkers hand_off,
               std::shared_ptr<PrefetchBudget> budget)
        : stream_(std::move(socket)),
          limits_(std::move(limits)),
          hand_off_(std::move(hand_off)),
          budget_(std::move(budget)) {}
    ~Connection() { drop_prefetched(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void start() { read_header(); }

    void close() {
        std::lock_guard direct(direct_mutex_);
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
    }

    // --- used by IncomingRequest on a worker thread ---

    const http::request_header<>& header() const { return body_parser_->get().base(); }

    std::optional<std::uint64_t> content_length() const {
        const auto length = body_parser_->content_length();
        return length ? std::optional<std::uint64_t>(*length) : std::nullopt;
    }

    void limit_body(std::uint64_t max_bytes) { request_.limit = max_bytes; }

    std::optional<std::string> take_body() {
        if (!request_.read_ahead || !body_parser_->is_done() || request_.prefetch_error ||
            request_.prefetch_served > 0 ||
            (request_.limit && request_.prefetched.size() > *request_.limit)) {
            return std::nullopt;
        }
        std::string body = std::move(request_.prefetched);
        drop_prefetched();
        return body;
    }

    std::expected<std::size_t, BodyError> read_body(std::span<char> buffer) {
        auto read = read_body_piece(buffer);
        // A body read ahead was parsed without the worker's limit (it was not known yet), so
        // the limit is held to what the worker is given.
        if (read && request_.read_ahead) {
            request_.served += *read;
            if (over_limit(request_.served)) {
                return std::unexpected(too_large());
            }
        }
        return read;
    }

    std::expected<std::size_t, BodyError> read_body_piece(std::span<char> buffer) {
        if (request_.read_ahead) {
            if (auto served = serve_prefetched(buffer)) {
                return *served;
            }
        }
        if (body_parser_->is_done()) {
            return 0;
        }
        if (!request_.limits_checked) {
            request_.limits_checked = true;
            if (auto refused = apply_body_limit()) {
                return std::unexpected(*refused);
            }
            request_.continue_owed = expects_continue();
        }
        // Most bodies arrive with their header; parse what is buffered here on the worker
        // (the I/O thread leaves a connection alone while a worker holds it).
        if (!request_.continue_owed) {
            if (const auto parsed = parse_buffered(buffer)) {
                return *parsed;
            }
        }
        std::promise<std::expected<std::size_t, BodyError>> done;
        auto outcome = done.get_future();
        asio::dispatch(stream_.get_executor(),
                       [self = shared_from_this(), buffer, done = std::move(done)]() mutable {
                           self->start_body_read(buffer, std::move(done));
                       });
        try {
            return outcome.get();
        } catch (const std::future_error&) {
            // The I/O thread went away with the read still pending.
            return std::unexpected(BodyError{BodyError::Kind::Failed, "server stopped"});
        }
    }

    void respond(unsigned status, std::vector<HeaderField> headers, std::string body) {
        const bool keep_alive =
            body_parser_->is_done() && !request_.failed && body_parser_->get().keep_alive();
        auto bytes = std::make_shared<std::string>(
            serialize_response(status, headers, body, keep_alive, body_parser_->get().version()));
        // A small answer usually fits the socket's send buffer: write it at once from the worker,
        // in one call, and hand the connection back for its next request. The write never
        // waits: what does not fit (a client that does not read) is left to the I/O thread.
        std::size_t written = 0;
        if (bytes->size() <= kDirectWriteLimit) {
            beast::error_code ec;
            {
                std::lock_guard direct(direct_mutex_);
                auto& socket = stream_.socket();
                socket.non_blocking(true, ec);
                while (!ec && written < bytes->size()) {
                    written += socket.write_some(asio::buffer(*bytes) + written, ec);
                }
            }
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                ec = {};
            }
            if (ec || written == bytes->size()) {
                asio::dispatch(stream_.get_executor(), [self = shared_from_this(), ec, keep_alive] {
                    self->after_response(ec, keep_alive);
                });
                return;
            }
        }
        // The rest goes out from the I/O thread, bounded by the write deadline.
        asio::dispatch(
            stream_.get_executor(), [self = shared_from_this(), bytes, written, keep_alive] {
                self->stream_.expires_after(self->limits_.write_deadline);
                asio::async_write(self->stream_, asio::buffer(*bytes) + written,
                                  [self, bytes, keep_alive](beast::error_code ec, std::size_t) {
                                      self->after_response(ec, keep_alive);
                                  });
            });
    }

    // A request dropped without an answer leaves the connection in an unknown state.
    void abandon() {
        asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
    }

private:
    using Outcome = std::promise<std::expected<std::size_t, BodyError>>;

    // Whether the client waits for "100 Continue" before it sends the body.
    bool expects_continue() const {
        return iequals(trim(sv(body_parser_->get()[http::field::expect])), "100-continue");
    }

    // Tells the client to send its body, then calls `then` with the write's outcome.
    template <typename Then>
    void write_continue(Then then) {
        stream_.expires_after(limits_.write_deadline);
        asio::async_write(stream_, asio::buffer(kContinue),
                          [self = shared_from_this(), then = std::move(then)](beast::error_code ec,
                                                                              std::size_t) mutable {
                              self->stream_.expires_never();
                              then(ec);
                          });
    }

    // Whether so many body bytes pass the worker's limit; when they do, the body has failed.
    bool over_limit(std::uint64_t bytes) {
        if (request_.limit && bytes > *request_.limit) {
            request_.failed = true;
            return true;
        }
        return false;
    }

    static BodyError too_large() { return BodyError{BodyError::Kind::TooLarge, "body too large"}; }

    void read_header() {
        header_parser_.emplace();
        header_parser_->header_limit(static_cast<std::uint32_t>(limits_.header_bytes));
        // The body limit is the worker's decision, made after the header is seen. (An empty
        // limit would compare as exceeded by every length in this Beast version.)
        header_parser_->body_limit(kNoLimit);
        drop_prefetched();  // gives its budget back first
        request_ = {};
        stream_.expires_after(limits_.header_deadline);
        http::async_read_header(stream_, buffer_, *header_parser_,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    self->on_header(ec);
                                });
    }

    void on_header(beast::error_code ec) {
        if (ec) {
            // A client that went away or stayed silent is simply let go; one that sent a broken
            // header is told so.
            if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
                ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
                ec == asio::error::eof) {
                close();
            } else {
                reject(400);
            }
            return;
        }
        if (!framing_is_sound(header_parser_->get())) {
            reject(400);
            return;
        }
        body_parser_.emplace(std::move(*header_parser_));
        header_parser_.reset();
        stream_.expires_never();
        if (wants_prefetch()) {
            start_prefetch();
            return;
        }
        hand_to_worker();
    }

    void hand_to_worker() {
        if (!hand_off_(IncomingRequest(shared_from_this()))) {
            close();
        }
    }

    // --- bodies read ahead on the I/O thread ---

    bool wants_prefetch() {
        if (!limits_.prefetch_body || limits_.prefetch_bytes == 0 || body_parser_->is_done()) {
            return false;
        }
        // A body declared too large is the worker's to refuse, unread.
        const auto length = body_parser_->content_length();
        if (length && *length > limits_.prefetch_bytes) {
            return false;
        }
        return limits_.prefetch_body(RequestHead(*this));
    }

    void start_prefetch() {
        request_.read_ahead = true;
        // The worker sets the body's limit; here the read ahead stops at prefetch_bytes.
        body_parser_->body_limit(kNoLimit);
        if (const auto length = body_parser_->content_length()) {
            request_.prefetched.reserve(static_cast<std::size_t>(*length));
        }
        if (!expects_continue()) {
            prefetch_more();
            return;
        }
        write_continue([self = shared_from_this()](beast::error_code ec) {
            if (ec) {
                self->end_prefetch(BodyError{BodyError::Kind::Failed, ec.message()});
                return;
            }
            self->prefetch_more();
        });
    }

    // Reads the next piece of the body: at once from what has arrived, else from the socket.
    void prefetch_more() {
        // Pieces grow with what has arrived, so a client that trickles holds little budget.
        const auto grown = std::clamp<std::uint64_t>(request_.prefetched.size(),
                                                     kFirstPrefetchPiece, kPrefetchPiece);
        const auto length = body_parser_->content_length();
        const std::uint64_t room = limits_.prefetch_bytes - request_.prefetched.size();
        const std::uint64_t wanted =
            std::min(room, length ? std::min<std::uint64_t>(
                                        grown, *length - std::min<std::uint64_t>(
                                                             *length, request_.prefetched.size()))
                                  : grown);
        const auto piece = static_cast<std::size_t>(budget_ ? budget_->take_up_to(wanted) : 0);
        if (piece == 0) {
            // Out of budget, or as much read ahead as one body may have: a worker reads the
            // rest as it would any body.
            end_prefetch(std::nullopt);
            return;
        }
        request_.prefetch_held += piece;
        const std::size_t used = request_.prefetched.size();
        request_.prefetched.resize(used + piece);
        auto& body = body_parser_->get().body();
        body.data = request_.prefetched.data() + used;
        body.size = piece;

        if (const auto ec = feed_buffered(); ec || body_parser_->is_done() || body.size == 0) {
            after_piece(ec, used + piece);
            return;
        }
        stream_.expires_after(limits_.body_read_deadline);
        http::async_read(stream_, buffer_, *body_parser_,
                         [self = shared_from_this(), end = used + piece](beast::error_code read_ec,
                                                                         std::size_t) {
                             self->stream_.expires_never();
                             self->after_piece(read_ec, end);
                         });
    }

    void after_piece(beast::error_code ec, std::size_t piece_end) {
        request_.prefetched.resize(piece_end - body_parser_->get().body().size);
        // need_buffer only says the piece is full.
        if (ec && ec != http::error::need_buffer) {
            end_prefetch(body_error(ec));
            return;
        }
        if (body_parser_->is_done()) {
            end_prefetch(std::nullopt);
            return;
        }
        prefetch_more();
    }

    void end_prefetch(std::optional<BodyError> error) {
        if (error) {
            request_.failed = true;
            request_.prefetch_error = std::move(error);
        }
        hand_to_worker();
    }

    // Hands out the body read ahead, then what stopped it early. None once both are told: the
    // body is complete, or (the budget ran out) its rest is read from the socket.
    std::optional<std::expected<std::size_t, BodyError>> serve_prefetched(std::span<char> buffer) {
        if (!request_.limits_checked) {
            request_.limits_checked = true;
            const auto length = body_parser_->content_length();
            if (over_limit(
                    std::max<std::uint64_t>(length.value_or(0), request_.prefetched.size()))) {
                drop_prefetched();
                return std::unexpected(too_large());
            }
        }
        if (request_.prefetch_served < request_.prefetched.size()) {
            const std::size_t count =
                std::min(buffer.size(), request_.prefetched.size() - request_.prefetch_served);
            std::memcpy(buffer.data(), request_.prefetched.data() + request_.prefetch_served,
                        count);
            request_.prefetch_served += count;
            if (request_.prefetch_served == request_.prefetched.size()) {
                drop_prefetched();
            }
            return count;
        }
        if (request_.prefetch_error) {
            return std::unexpected(*request_.prefetch_error);
        }
        return std::nullopt;
    }

    void drop_prefetched() {
        std::string().swap(request_.prefetched);
        request_.prefetch_served = 0;
        if (request_.prefetch_held > 0 && budget_) {
            budget_->give_back(request_.prefetch_held);
        }
        request_.prefetch_held = 0;
    }

    // Refuses what could be read two ways by two parsers: a Transfer-Encoding other than
    // exactly "chunked" (the parser would treat an unknown coding as no body at all).
    static bool framing_is_sound(const http::request_header<>& header) {
        std::size_t codings = 0;
        for (const auto& field : header) {
            if (field.name() == http::field::transfer_encoding) {
                ++codings;
                if (!iequals(trim(sv(field.value())), "chunked")) {
                    return false;
                }
            }
        }
        return codings <= 1;
    }

    // A declared length over the limit is refused before a byte of the body is read; a chunked
    // body is held to the limit as its chunks arrive.
    std::optional<BodyError> apply_body_limit() {
        if (!request_.limit) {
            body_parser_->body_limit(kNoLimit);
            return std::nullopt;
        }
        if (over_limit(body_parser_->content_length().value_or(0))) {
            return too_large();
        }
        body_parser_->body_limit(*request_.limit);
        return std::nullopt;
    }

    // Feeds what the read buffer holds to the body parser, into the body buffer it was given,
    // until either runs out or the body is complete.
    beast::error_code feed_buffered() {
        const auto& body = body_parser_->get().body();
        beast::error_code ec;
        while (buffer_.size() > 0 && !body_parser_->is_done() && body.size > 0) {
            const std::size_t used = body_parser_->put(buffer_.data(), ec);
            buffer_.consume(used);
            if (ec == http::error::need_more || ec == http::error::need_buffer) {
                ec = {};
                if (used == 0) break;
                continue;
            }
            if (ec) break;
        }
        return ec;
    }

    static BodyError body_error(beast::error_code ec) {
        return BodyError{
            ec == http::error::body_limit ? BodyError::Kind::TooLarge : BodyError::Kind::Failed,
            ec.message()};
    }

    // Feeds buffered bytes to the parser. None when nothing could be had without the socket.
    std::optional<std::expected<std::size_t, BodyError>> parse_buffered(std::span<char> buffer) {
        std::lock_guard direct(direct_mutex_);
        auto& body = body_parser_->get().body();
        body.data = buffer.data();
        body.size = buffer.size();
        if (const auto ec = feed_buffered()) {
            request_.failed = true;
            return std::unexpected(body_error(ec));
        }
        const std::size_t filled = buffer.size() - body.size;
        if (filled == 0 && !body_parser_->is_done()) {
            return std::nullopt;
        }
        return filled;
    }

    void start_body_read(std::span<char> buffer, Outcome done) {
        if (request_.continue_owed) {
            request_.continue_owed = false;
            write_continue([self = shared_from_this(), buffer,
                            done = std::move(done)](beast::error_code ec) mutable {
                if (ec) {
                    self->request_.failed = true;
                    done.set_value(
                        std::unexpected(BodyError{BodyError::Kind::Failed, ec.message()}));
                    return;
                }
                self->read_into(buffer, std::move(done));
            });
            return;
        }
        read_into(buffer, std::move(done));
    }

    void read_into(std::span<char> buffer, Outcome done) {
        auto& body = body_parser_->get().body();
        body.data = buffer.data();
        body.size = buffer.size();
        stream_.expires_after(limits_.body_read_deadline);
        http::async_read(stream_, buffer_, *body_parser_,
                         [self = shared_from_this(), buffer, done = std::move(done)](
                             beast::error_code ec, std::size_t) mutable {
                             self->stream_.expires_never();
                             // need_buffer only says the caller's buffer is full.
                             if (ec && ec != http::error::need_buffer) {
                                 self->request_.failed = true;
                                 done.set_value(std::unexpected(body_error(ec)));
                                 return;
                             }
                             done.set_value(buffer.size() - self->body_parser_->get().body().size);
                         });
    }

    static std::string serialize_response(unsigned status, const std::vector<HeaderField>& headers,
                                          std::string_view body, bool keep_alive,
                                          unsigned request_version) {
        const auto reason = http::obsolete_reason(static_cast<http::status>(status));
        std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, sv(reason));
        for (const auto& field : headers) {
            out += fmt::format("{}: {}\r\n", field.name, field.value);
        }
        if (!keep_alive) {
            out += "Connection: close\r\n";
        } else if (request_version < 11) {
            out += "Connection: keep-alive\r\n";
        }
        out += fmt::format("Content-Length: {}\r\n\r\n", body.size());
        out.append(body);
        return out;
    }

    void after_response(beast::error_code ec, bool keep_alive) {
        if (ec || !keep_alive) {
            close();
            return;
        }
        body_parser_.reset();
        read_header();
    }

    // Answers a request that never reaches a worker, then closes.
    void reject(unsigned status) {
        auto response = std::make_shared<http::response<http::empty_body>>(
            static_cast<http::status>(status), 11);
        response->keep_alive(false);
        response->prepare_payload();
        stream_.expires_after(limits_.write_deadline);
        http::async_write(stream_, *response,
                          [self = shared_from_this(), response](beast::error_code, std::size_t) {
                              self->close();
                          });
    }

    static constexpr std::size_t kDirectWriteLimit = 64 * 1024;
    static constexpr std::size_t kFirstPrefetchPiece = 4 * 1024;
    static constexpr std::size_t kPrefetchPiece = 64 * 1024;
    static constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    HttpServerLimits limits_;
    HandToWorkers hand_off_;
    std::optional<http::request_parser<http::empty_body>> header_parser_;
    std::optional<http::request_parser<http::buffer_body>> body_parser_;
    std::shared_ptr<PrefetchBudget> budget_;
    RequestBody request_;
    // Held while a worker uses the socket or the read buffer itself, so that stopping the
    // server (which closes connections from the I/O thread) never races with it.
    std::mutex direct_mutex_;
};

std::shared_ptr<Connection> start_connection(tcp::socket socket, HttpServerLimits limits,
                                             HandToWorkers hand_off,
                                             std::shared_ptr<PrefetchBudget> budget) {
    auto connection = std::make_shared<Connection>(std::move(socket), std::move(limits),
                                                   std::move(hand_off), std::move(budget));
    connection->start();
    return connection;
}

void close_connection(Connection& connection) {
    connection.close();
}

// --- RequestHead ---

std::string_view RequestHead::method() const {
    const auto text = connection_->header().method_string();
    return {text.data(), text.size()};
}

bool RequestHead::has_header(std::string_view name) const {
    for (const auto& field : connection_->header()) {
        if (iequals(sv(field.name_string()), name)) {
            return true;
        }
    }
    return false;
}

// --- IncomingRequest ---

IncomingRequest::IncomingRequest(std::shared_ptr<Connection> connection)
    : connection_(std::move(connection)) {}
IncomingRequest::IncomingRequest(IncomingRequest&&) noexcept = default;
IncomingRequest& IncomingRequest::operator=(IncomingRequest&& other) noexcept {
    if (this != &other) {
        if (connection_) connection_->abandon();
        connection_ = std::move(other.connection_);
    }
    return *this;
}
IncomingRequest::~IncomingRequest() {
    if (connection_) {
        connection_->abandon();
    }
}

RequestHead IncomingRequest::head() const {
    return RequestHead(*connection_);
}

std::string_view IncomingRequest::method() const {
    return RequestHead(*connection_).method();
}

std::string_view IncomingRequest::target() const {
    const auto text = connection_->header().target();
    return {text.data(), text.size()};
}

std::vector<HeaderField> IncomingRequest::headers() const {
    std::vector<HeaderField> fields;
    for (const auto& field : connection_->header()) {
        fields.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    return fields;
}

bool IncomingRequest::has_header(std::string_view name) const {
    return RequestHead(*connection_).has_header(name);
}

std::optional<std::uint64_t> IncomingRequest::content_length() const {
    return connection_->content_length();
}

void IncomingRequest::limit_body(std::uint64_t max_bytes) {
    connection_->limit_body(max_bytes);
}

std::optional<std::string> IncomingRequest::take_body() {
    return connection_->take_body();
}

std::expected<std::size_t, BodyError> IncomingRequest::read_body(std::span<char> buffer) {
    return connection_->read_body(buffer);
}

void IncomingRequest::respond(unsigned status, std::vector<HeaderField> headers, std::string body) {
    auto connection = std::move(connection_);
    connection->respond(status, std::move(headers), std::move(body));
}

}  // namespace drukvink::net
