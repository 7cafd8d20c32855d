#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace drukvink::test_support {

struct RawResponse {
    unsigned status = 0;
    std::string head;  // status line and header fields, as received
    std::string body;

    // The value of a header field (name compared without regard to case), if present.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// A plain TCP client for speaking HTTP byte by byte, so tests can send what no HTTP library
// would: broken framing, partial bodies, slow headers.
class RawConnection {
public:
    // Connects to 127.0.0.1 (or ::1) at the port; throws when that fails.
    explicit RawConnection(std::uint16_t port, bool ipv6 = false);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    void send(std::string_view bytes);
    // Shuts down the sending side, so the server sees the end of the stream.
    void finish_sending();

    // Reads one whole response (by its Content-Length); none on time-out or a closed stream.
    [[nodiscard]] std::optional<RawResponse> read_response(
        std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reads whatever arrives until `timeout` passes without data or the peer closes.
    [[nodiscard]] std::string read_available(std::chrono::milliseconds timeout);
    // True when the server closes the connection within the time-out.
    [[nodiscard]] bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    // Appends received bytes to pending_; false on time-out or end of stream.
    bool receive(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::string pending_;
    bool eof_ = false;
};

// "POST <target> HTTP/1.1" with Host and Content-Length, followed by the body.
[[nodiscard]] std::string post_request(std::string_view body, std::string_view extra_headers = {},
                                       std::string_view target = "/ipp/print");

}  // namespace drukvink::test_support
