#include "net/http_server.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>

#include "net/http_connection.h"
#include "util/thread_start.h"

namespace drukvink::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// The thread that owns every socket of the servers that share it. All socket reads run here, and
// the writes that do not fit a socket's send buffer at once.
class IoThread {
public:
    IoThread() : work_(asio::make_work_guard(context_)) {
        thread_ = std::thread([this] {
            start_thread_as("http-io");
            run();
        });
    }
    ~IoThread() {
        work_.reset();
        context_.stop();
        thread_.join();
    }
    IoThread(const IoThread&) = delete;
    IoThread& operator=(const IoThread&) = delete;

    asio::io_context& context() { return context_; }

private:
    // Runs the handlers until the context stops. After a handler has run, the sockets are polled
    // for a short while before the thread sleeps: a client that has just been answered often sends
    // its next request within microseconds, and waking a sleeping thread (on a virtual machine, a
    // sleeping processor) takes longer than that. An idle server sleeps as before.
    void run() {
        using clock = std::chrono::steady_clock;
        while (!context_.stopped()) {
            if (context_.run_one() == 0) {
                return;
            }
            auto until = clock::now() + kPollAfterWork;
            while (!context_.stopped()) {
                if (context_.poll() > 0) {
                    until = clock::now() + kPollAfterWork;  // more work came in: poll on from it
                } else if (clock::now() >= until) {
                    break;
                }
            }
        }
    }

    static constexpr std::chrono::microseconds kPollAfterWork{100};

    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

// Requests read as far as they will be, waiting for a worker.
class RequestQueue {
public:
    // False once the queue is stopped; the request is then dropped (and its connection closed).
    bool push(IncomingRequest request) {
        {
            std::lock_guard lock(mutex_);
            if (stopped_) {
                return false;
            }
            requests_.push_back(std::move(request));
        }
        ready_.notify_one();
        return true;
    }

    Result<IncomingRequest> pop() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return stopped_ || !requests_.empty(); });
        if (stopped_) {
            return failure("server stopped");
        }
        IncomingRequest request = std::move(requests_.front());
        requests_.pop_front();
        // Waiters for the budget may be woken; they need not wait for this lock.
        lock.unlock();
        request.release_read_budget();
        return request;
    }

    void stop() {
        std::deque<IncomingRequest> dropped;
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            dropped.swap(requests_);
        }
        ready_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<IncomingRequest> requests_;
    bool stopped_ = false;
};

// Accepts connections and keeps track of them so that stopping closes them all.
class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(asio::io_context& context, HttpServerLimits limits, std::weak_ptr<RequestQueue> queue)
        : acceptor_(context),
          backoff_(context),
          budget_(std::make_shared<ReadBudget>(limits.read_budget_bytes)),
          limits_(std::make_shared<const HttpServerLimits>(std::move(limits))),
          queue_(std::move(queue)) {}

    beast::error_code open(const tcp::endpoint& endpoint) {
        beast::error_code ec;
        acceptor_.open(endpoint.protocol(), ec);
        if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec && endpoint.address().is_v6()) acceptor_.set_option(asio::ip::v6_only(true), ec);
        if (!ec) acceptor_.bind(endpoint, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        return ec;
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    void start() {
        asio::dispatch(acceptor_.get_executor(), [self = shared_from_this()] { self->accept(); });
    }

    void stop(std::promise<void> done) {
        asio::dispatch(acceptor_.get_executor(),
                       [self = shared_from_this(), done = std::move(done)]() mutable {
                           self->stopped_ = true;
                           beast::error_code ignored;
                           self->acceptor_.close(ignored);
                           self->backoff_.cancel();
                           for (auto& weak : self->connections_) {
                               if (auto connection = weak.lock()) connection->close();
                           }
                           self->connections_.clear();
                           done.set_value();
                       });
    }

private:
    void accept() {
        acceptor_.async_accept(
            [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
                if (self->stopped_) {
                    return;
                }
                if (ec) {
                    // Out of descriptors and the like: wait a little instead of spinning.
                    self->backoff_.expires_after(self->limits_->accept_backoff);
                    self->backoff_.async_wait([self](beast::error_code wait_ec) {
                        if (!wait_ec && !self->stopped_) self->accept();
                    });
                    return;
                }
                beast::error_code ignored;
                if (self->limits_->admit && !self->limits_->admit(socket.native_handle())) {
                    socket.close(ignored);
                    self->accept();
                    return;
                }
                socket.set_option(tcp::no_delay(true), ignored);
                auto hand_off = [queue = self->queue_,
                                 limits = self->limits_](IncomingRequest request) {
                    if (limits->answer_at_once && request.body_outcome() == BodyOutcome::Complete) {
                        request.release_read_budget();
                        if (limits->answer_at_once(request)) return true;
                    }
                    auto waiting = queue.lock();
                    return waiting && waiting->push(std::move(request));
                };
                self->track(start_connection(std::move(socket), self->limits_, std::move(hand_off),
                                             self->budget_));
                self->accept();
            });
    }

    void track(const std::shared_ptr<Connection>& connection) {
        // Forget connections that have ended now and then, so the list stays short.
        if (++accepted_ % 64 == 0) {
            connections_.remove_if([](const auto& weak) { return weak.expired(); });
        }
        connections_.push_back(connection);
    }

    tcp::acceptor acceptor_;
    asio::steady_timer backoff_;
    std::shared_ptr<ReadBudget> budget_;
    std::shared_ptr<const HttpServerLimits> limits_;
    std::weak_ptr<RequestQueue> queue_;
    std::list<std::weak_ptr<Connection>> connections_;
    std::uint64_t accepted_ = 0;
    bool stopped_ = false;
};

// --- HttpServer ---

Result<std::unique_ptr<HttpServer>> HttpServer::listen(const tcp::endpoint& endpoint,
                                                       HttpServerLimits limits,
                                                       std::shared_ptr<IoThread> io) {
    std::unique_ptr<HttpServer> server(new HttpServer());
    server->io_ = io ? std::move(io) : std::make_shared<IoThread>();
    server->queue_ = std::make_shared<RequestQueue>();
    server->listener_ =
        std::make_shared<Listener>(server->io_->context(), std::move(limits), server->queue_);
    if (const auto ec = server->listener_->open(endpoint)) {
        return failure(ec.message());
    }
    server->listener_->start();
    return server;
}

std::shared_ptr<IoThread> HttpServer::make_io_thread() {
    return std::make_shared<IoThread>();
}

HttpServer::~HttpServer() {
    stop();
}

std::uint16_t HttpServer::port() const {
    return listener_->port();
}

Result<IncomingRequest> HttpServer::next_request() {
    return queue_->pop();
}

void HttpServer::stop() {
    if (stopped_.exchange(true)) {
        return;
    }
    queue_->stop();
    std::promise<void> closed;
    auto done = closed.get_future();
    listener_->stop(std::move(closed));
    done.wait();
}

}  // namespace drukvink::net
