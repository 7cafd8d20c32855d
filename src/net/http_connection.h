#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "net/http_server.h"
#include "net/read_budget.h"

namespace drukvink::net {

class Connection;

// A request as the I/O thread hands it over: all an IncomingRequest is.
struct RequestParts {
    boost::beast::http::request_header<> header;
    // Whether the client wants the connection kept after the answer.
    bool keep_alive = false;
    std::string body;
    BodyOutcome outcome = BodyOutcome::Complete;
    std::uint64_t body_length = 0;
    std::string failure;
    // What the body holds of the read budget, until a worker takes the request.
    ReadBudget::Hold budget;
    // Where the answer goes; none once it has been given.
    std::shared_ptr<Connection> connection;
};

// Gives a request to the workers; false when none will take it (the server is stopping), and
// the connection then closes.
using HandToWorkers = std::function<bool(IncomingRequest)>;

// One client connection of an HttpServer. On the I/O thread it reads a request's header, then
// its body, hands the whole request to the workers and waits for the answer; after the answer it
// reads the next request of a kept-alive connection. While a worker holds the request the I/O
// thread leaves the connection alone.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const HttpServerLimits> limits,
               HandToWorkers hand_off, std::shared_ptr<ReadBudget> budget);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // On the I/O thread.
    void start() { read_header(); }
    void close();

    // On the worker thread that holds the connection's request: sends its answer (`bytes`, a
    // whole response), then reads the next request or closes.
    void send_answer(std::string bytes, bool keep_alive);
    // The request was dropped unanswered, which leaves the connection in an unknown state.
    void abandon();

private:
    void read_header();
    void on_header(boost::beast::error_code ec);
    void start_body();
    void on_budget(ReadBudget::Hold hold);
    void read_body();
    void after_read(boost::beast::error_code ec);
    void offer_room();
    void count_filled();
    [[nodiscard]] boost::beast::error_code feed_buffered();
    void body_done();
    void hand_over(BodyOutcome outcome, std::string failure = {});
    [[nodiscard]] bool expects_continue() const;
    void after_response(boost::beast::error_code ec, bool keep_alive);
    void reject(unsigned status);

    boost::beast::tcp_stream stream_;
    boost::beast::flat_buffer buffer_;
    std::shared_ptr<const HttpServerLimits> limits_;
    HandToWorkers hand_off_;
    std::shared_ptr<ReadBudget> budget_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>>
        header_parser_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::buffer_body>> body_parser_;
    // The request being read, until it is handed over.
    std::unique_ptr<RequestParts> request_;
    // Where the parser was last pointed: the kept body or, past body_bytes, the drain (whose
    // bytes are dropped), and how much room it was given; how much was dropped.
    bool draining_ = false;
    std::size_t offered_ = 0;
    std::string drain_;
    std::uint64_t drained_ = 0;
    // Held while a worker writes to the socket itself, so that stopping the server (which
    // closes connections from the I/O thread) never races with it.
    std::mutex direct_mutex_;
};

// Starts serving an accepted socket; call on the I/O thread that owns it.
[[nodiscard]] std::shared_ptr<Connection> start_connection(
    boost::asio::ip::tcp::socket socket, std::shared_ptr<const HttpServerLimits> limits,
    HandToWorkers hand_off, std::shared_ptr<ReadBudget> budget);

}  // namespace drukvink::net
