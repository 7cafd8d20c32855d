#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "net/http_server.h"

namespace drukvink::test_support {

// A request as a loopback test server saw it, body read whole.
struct SeenRequest {
    std::string method;
    std::string target;
    std::vector<net::HeaderField> headers;
    std::string body;

    [[nodiscard]] std::string header(std::string_view name) const;
};

// Our own HTTP server on 127.0.0.1 with one worker that answers every request with `handler`.
class LoopbackServer {
public:
    using Handler = std::function<void(const SeenRequest&, net::IncomingRequest&)>;

    explicit LoopbackServer(Handler handler);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return server_->port(); }
    // "http://127.0.0.1:<port>" followed by the path.
    [[nodiscard]] std::string url(std::string_view path = "") const;

private:
    std::unique_ptr<net::HttpServer> server_;
    std::thread worker_;
};

}  // namespace drukvink::test_support
