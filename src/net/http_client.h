#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace drukvink::net {

// One blocking HTTP exchange over libcurl. The body is sent as the concatenation of its pieces,
// so a caller can frame a large document without copying it into one buffer; the pieces must
// outlive the call.
struct HttpRequest {
    std::string method = "GET";
    std::string url;
    // Request headers as name and value, sent in this order.
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string_view> body;
    // Covers the whole exchange: connecting, sending and receiving.
    std::chrono::milliseconds timeout{std::chrono::seconds(20)};
    // Refuses any URL whose scheme is not https, the first one and every redirect target.
    bool https_only = false;
    bool follow_redirects = false;
    // A response body longer than this ends the exchange with a failure.
    std::size_t max_response_bytes = std::size_t{16} << 20;
};

struct HttpResponse {
    long status = 0;
    // Header names in lower case, in the order received (of the final response).
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that (lower-case) name, or empty.
    [[nodiscard]] std::string_view header(std::string_view lower_name) const;
};

// Performs the exchange. Any HTTP status is a response; a failure is a transport problem
// (refused connection, time-out, TLS, a refused scheme, an oversized body), described in one
// line of text.
[[nodiscard]] Result<HttpResponse> perform(const HttpRequest& request);

}  // namespace drukvink::net
