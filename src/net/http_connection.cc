#include "net/http_connection.h"

#include <algorithm>
#include <limits>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "net/header_text.h"

namespace drukvink::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kDirectWriteLimit = std::size_t{64} * 1024;
// A chunked body's kept part starts this small and doubles as it arrives.
constexpr std::size_t kFirstPiece = std::size_t{64} * 1024;
constexpr std::size_t kDrainPiece = std::size_t{64} * 1024;
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

std::string_view sv(beast::string_view s) {
    return {s.data(), s.size()};
}

// Refuses what could be read two ways by two parsers: a Transfer-Encoding other than exactly
// "chunked" (the parser would treat an unknown coding as no body at all).
bool framing_is_sound(const http::request_header<>& header) {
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

}  // namespace

Connection::Connection(tcp::socket socket, std::shared_ptr<const HttpServerLimits> limits,
                       HandToWorkers hand_off, std::shared_ptr<ReadBudget> budget)
    : stream_(std::move(socket)),
      limits_(std::move(limits)),
      hand_off_(std::move(hand_off)),
      budget_(std::move(budget)) {}

void Connection::close() {
    // A connection waiting for read budget is kept alive by that wait alone.
    budget_->cancel(this);
    std::lock_guard direct(direct_mutex_);
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
}

void Connection::read_header() {
    header_parser_.emplace();
    header_parser_->header_limit(static_cast<std::uint32_t>(limits_->header_bytes));
    // The body's limits are applied once the header is seen. (An empty limit would compare as
    // exceeded by every length in this Beast version.)
    header_parser_->body_limit(kNoLimit);
    stream_.expires_after(limits_->header_deadline);
    http::async_read_header(
        stream_, buffer_, *header_parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
}

void Connection::on_header(beast::error_code ec) {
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
    // The parser keeps the framing to itself once the header is parsed, so the header can move
    // to the request now.
    request_ = std::make_unique<RequestParts>();
    request_->keep_alive = body_parser_->get().keep_alive();
    request_->header = std::move(body_parser_->get().base());
    start_body();
}

void Connection::start_body() {
    if (body_parser_->is_done()) {
        hand_over(BodyOutcome::Complete);
        return;
    }
    if (limits_->wants_body && !limits_->wants_body(RequestHead(*request_))) {
        hand_over(BodyOutcome::NotRead);
        return;
    }
    const auto drained = std::max(limits_->drained_body_bytes, limits_->body_bytes);
    const auto length = body_parser_->content_length();
    if (length && *length > drained) {
        hand_over(BodyOutcome::TooLarge, "body too large");
        return;
    }
    // A connection closed meanwhile (the server stopping) must not start waiting: nothing would
    // end the wait.
    if (!stream_.socket().is_open()) {
        return;
    }
    // Checked per chunk; a declared length was checked above.
    body_parser_->body_limit(drained);
    const std::uint64_t kept = std::min(length.value_or(kNoLimit), limits_->body_bytes);
    budget_->reserve(kept, this, [self = shared_from_this()](ReadBudget::Hold hold) {
        asio::dispatch(self->stream_.get_executor(), [self, hold = std::move(hold)]() mutable {
            self->on_budget(std::move(hold));
        });
    });
}

void Connection::on_budget(ReadBudget::Hold hold) {
    request_->budget = std::move(hold);
    draining_ = false;
    drained_ = 0;
    if (const auto length = body_parser_->content_length()) {
        request_->body.reserve(
            static_cast<std::size_t>(std::min<std::uint64_t>(*length, limits_->body_bytes)));
    }
    if (!expects_continue()) {
        read_body();
        return;
    }
    // The client waits for this before it sends the body.
    stream_.expires_after(limits_->write_deadline);
    asio::async_write(stream_, asio::buffer(kContinue),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                          self->stream_.expires_never();
                          if (ec) {
                              self->hand_over(BodyOutcome::Failed, ec.message());
                              return;
                          }
                          self->read_body();
                      });
}

bool Connection::expects_continue() const {
    return iequals(trim(sv(request_->header[http::field::expect])), "100-continue");
}

// Reads the next part of the body: at once from what has arrived, else from the socket.
void Connection::read_body() {
    offer_room();
    if (const auto ec = feed_buffered();
        ec || body_parser_->is_done() || body_parser_->get().body().size == 0) {
        after_read(ec);
        return;
    }
    stream_.expires_after(limits_->body_read_deadline);
    http::async_read(stream_, buffer_, *body_parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                         self->stream_.expires_never();
                         self->after_read(ec);
                     });
}

void Connection::after_read(beast::error_code ec) {
    count_filled();
    // need_buffer only says the room offered is full.
    if (ec && ec != http::error::need_buffer) {
        if (ec == http::error::body_limit) {
            hand_over(BodyOutcome::TooLarge, ec.message());
        } else {
            hand_over(BodyOutcome::Failed, ec.message());
        }
        return;
    }
    if (body_parser_->is_done()) {
        body_done();
        return;
    }
    read_body();
}

// Points the parser at where the next bytes of the body go: the kept body until it has
// body_bytes, then the drain.
void Connection::offer_room() {
    auto& kept = request_->body;
    auto& room = body_parser_->get().body();
    const std::size_t used = kept.size();
    draining_ = used >= limits_->body_bytes;
    if (draining_) {
        drain_.resize(kDrainPiece);
        room.data = drain_.data();
        room.size = drain_.size();
    } else {
        const auto length = body_parser_->content_length();
        const std::uint64_t grown =
            length ? *length : std::max<std::uint64_t>(2 * used, kFirstPiece);
        kept.resize(static_cast<std::size_t>(std::min(grown, limits_->body_bytes)));
        room.data = kept.data() + used;
        room.size = kept.size() - used;
    }
    offered_ = room.size;
}

void Connection::count_filled() {
    const std::size_t filled = offered_ - body_parser_->get().body().size;
    if (draining_) {
        drained_ += filled;
    } else {
        auto& kept = request_->body;
        kept.resize(kept.size() - offered_ + filled);
    }
    offered_ = 0;
}

// Feeds what the read buffer holds to the body parser, into the room it was given, until
// either runs out or the body is complete.
beast::error_code Connection::feed_buffered() {
    const auto& room = body_parser_->get().body();
    beast::error_code ec;
    while (buffer_.size() > 0 && !body_parser_->is_done() && room.size > 0) {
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

void Connection::body_done() {
    request_->body_length = request_->body.size() + drained_;
    hand_over(drained_ > 0 ? BodyOutcome::Oversized : BodyOutcome::Complete);
}

void Connection::hand_over(BodyOutcome outcome, std::string failure) {
    std::string().swap(drain_);
    request_->outcome = outcome;
    request_->failure = std::move(failure);
    if (outcome != BodyOutcome::Complete && outcome != BodyOutcome::Oversized) {
        std::string().swap(request_->body);
    }
    request_->connection = shared_from_this();
    if (!hand_off_(IncomingRequest(std::move(request_)))) {
        close();
    }
}

void Connection::send_answer(std::string answer, bool keep_alive) {
    auto bytes = std::make_shared<std::string>(std::move(answer));
    // A small answer usually fits the socket's send buffer: write it at once from the worker, in
    // one call, and hand the connection back for its next request. The write never waits: what
    // does not fit (a client that does not read) is left to the I/O thread.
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
    asio::dispatch(stream_.get_executor(), [self = shared_from_this(), bytes, written, keep_alive] {
        self->stream_.expires_after(self->limits_->write_deadline);
        asio::async_write(self->stream_, asio::buffer(*bytes) + written,
                          [self, bytes, keep_alive](beast::error_code ec, std::size_t) {
                              self->after_response(ec, keep_alive);
                          });
    });
}

void Connection::abandon() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
}

void Connection::after_response(beast::error_code ec, bool keep_alive) {
    if (ec || !keep_alive) {
        close();
        return;
    }
    body_parser_.reset();
    read_header();
}

// Answers a request that never reaches a worker, then closes.
void Connection::reject(unsigned status) {
    auto response =
        std::make_shared<http::response<http::empty_body>>(static_cast<http::status>(status), 11);
    response->keep_alive(false);
    response->prepare_payload();
    stream_.expires_after(limits_->write_deadline);
    http::async_write(
        stream_, *response,
        [self = shared_from_this(), response](beast::error_code, std::size_t) { self->close(); });
}

std::shared_ptr<Connection> start_connection(tcp::socket socket,
                                             std::shared_ptr<const HttpServerLimits> limits,
                                             HandToWorkers hand_off,
                                             std::shared_ptr<ReadBudget> budget) {
    auto connection = std::make_shared<Connection>(std::move(socket), std::move(limits),
                                                   std::move(hand_off), std::move(budget));
    connection->start();
    return connection;
}

}  // namespace drukvink::net
