#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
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
    // Told how much of the body has gone out, of how much, on the calling thread: as pieces go
    // out, and about once a second while the exchange waits.
    std::function<void(std::uint64_t sent, std::uint64_t total)> on_upload_progress;
};

struct HttpResponse {
    long status = 0;
    // Header names in lower case, in the order received (of the final response).
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Set when the answer's status arrived but its body could not be read whole (the
    // connection broke, the time ran out, it was too long); `body` holds what did arrive.
    std::optional<std::string> body_error;

    // The first header of that (lower-case) name, or empty.
    [[nodiscard]] std::string_view header(std::string_view lower_name) const;
};

// Why an exchange brought no answer.
struct HttpFailure {
    enum class Kind {
        Setup,     // the client could not be set up
        Transfer,  // no answer: refused connection, time-out, TLS, a refused scheme
        Stopped,   // cut off because the program is stopping (stop_transfers)
    };
    Kind kind = Kind::Transfer;
    std::string message;  // one line of text
};

// Performs the exchange. Any HTTP status is a response (see body_error); a failure means no
// answer arrived. Proxies are libcurl's defaults: the usual environment variables.
[[nodiscard]] std::expected<HttpResponse, HttpFailure> perform(const HttpRequest& request);

// Cuts off every exchange under way, and every later one at its start, within about a second:
// the program is stopping and waits for none of them. Cannot be undone.
void stop_transfers();
[[nodiscard]] bool transfers_stopped();

}  // namespace drukvink::net
