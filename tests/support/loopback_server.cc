#include "support/loopback_server.h"

#include <stdexcept>

#include <boost/asio/ip/address_v4.hpp>
#include <fmt/format.h>

namespace drukvink::test_support {
namespace {

// 64 MiB, used for all three limits below.
constexpr std::uint64_t kLargestBody = std::uint64_t{64} << 20;

}  // namespace

std::string SeenRequest::header(std::string_view name) const {
    for (const auto& field : headers) {
        // Header names match regardless of case. The first matching field wins, so a repeated
        // header shows only its earliest value.
        if (field.name.size() == name.size() &&
            std::equal(name.begin(), name.end(), field.name.begin(),
                       [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
            return field.value;
        }
    }
    // An absent header gives an empty string, the same as a header present with an empty value.
    return {};
}

LoopbackServer::LoopbackServer(Handler handler) {
    // Room for the largest upload a test makes, a whole document and more.
    const net::HttpServerLimits limits{.body_bytes = kLargestBody,
                                       .drained_body_bytes = kLargestBody,
                                       .read_budget_bytes = kLargestBody};
    auto server = net::HttpServer::listen(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0), limits);
    if (!server) {
        throw std::runtime_error("loopback server: " + server.error());
    }
    server_ = std::move(*server);
    // The worker captures this and uses server_, so server_ must be set before the thread starts.
    // The loop ends when next_request yields nothing.
    worker_ = std::thread([this, handler = std::move(handler)] {
        while (auto request = server_->next_request()) {
            SeenRequest seen{.method = std::string(request->method()),
                             .target = std::string(request->target()),
                             .headers = request->headers(),
                             .body = request->take_body()};
            handler(seen, *request);
        }
    });
}

LoopbackServer::~LoopbackServer() {
    server_->stop();
    worker_.join();
}

std::string LoopbackServer::url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port(), path);
}

}  // namespace drukvink::test_support
