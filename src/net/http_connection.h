#pragma once

#include <functional>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "net/body_prefetch.h"
#include "net/http_server.h"

namespace drukvink::net {

// One client connection of an HttpServer: reads request headers and read-ahead bodies on the
// I/O thread, gives each complete header to the workers, runs a worker's body reads and its
// answer on the I/O thread on the worker's behalf, and keeps the connection alive between
// requests. Defined in http_connection.cc; the server only starts and closes connections.
class Connection;

// Gives a request whose header has arrived to the workers; false when none will take it (the
// server is stopping), and the connection then closes.
using HandToWorkers = std::function<bool(IncomingRequest)>;

// Starts serving an accepted socket; call on the I/O thread that owns it.
[[nodiscard]] std::shared_ptr<Connection> start_connection(boost::asio::ip::tcp::socket socket,
                                                           HttpServerLimits limits,
                                                           HandToWorkers hand_off,
                                                           std::shared_ptr<PrefetchBudget> budget);

// Closes the connection, waking a worker that waits on it with an error; on the I/O thread.
void close_connection(Connection& connection);

}  // namespace drukvink::net
