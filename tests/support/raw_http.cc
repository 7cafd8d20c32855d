/*
 * Implements a bare HTTP client over a loopback TCP socket. send writes every byte, and receive
 * appends what poll and recv deliver to pending_ until a deadline. read_response cuts one response
 * out of pending_ using the blank line after the head and the Content-Length, leaving any later
 * bytes for the next call. read_available and closed_by_peer build on receive. eof_ is set once
 * recv reports end or error, after which every receive returns false.
 */
#include "support/raw_http.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

namespace drukvink::test_support {
namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<std::string> RawResponse::header(std::string_view name) const {
    // The scan starts after the first CRLF, skipping the status line. Each pass takes the text up
    // to the next CRLF, or to the end of head.
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
        const std::size_t start = pos + 2;
        const std::size_t end = head.find("\r\n", start);
        const std::string_view line(head.data() + start,
                                    (end == std::string::npos ? head.size() : end) - start);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos && iequals(line.substr(0, colon), name)) {
            std::string_view value = line.substr(colon + 1);
            // Only leading spaces are stripped; tabs and trailing whitespace stay in the value.
            while (!value.empty() && value.front() == ' ')
                value.remove_prefix(1);
            return std::string(value);
        }
        // When the last line had no CRLF after it, end is npos and the loop stops.
        pos = end;
    }
    return std::nullopt;
}

RawConnection::RawConnection(std::uint16_t port, bool ipv6) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    int rc = 0;
    if (ipv6) {
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(port);
        addr.sin6_addr = in6addr_loopback;
        rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    if (rc != 0) {
        ::close(fd_);
        throw std::runtime_error(fmt::format("connect to port {} failed: errno {}", port, errno));
    }
}

RawConnection::~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
}

void RawConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of a SIGPIPE that
        // would kill the test. A short send loops with the rest.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(fmt::format("send failed: errno {}", errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void RawConnection::finish_sending() {
    ::shutdown(fd_, SHUT_WR);
}

bool RawConnection::receive(std::chrono::steady_clock::time_point deadline) {
    if (eof_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A deadline already past returns without polling, so a zero timeout reads nothing new.
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // A poll error, EINTR included, is treated like a time-out.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    // A return of 0 (the peer closed) and an error both count as end of stream.
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
}

std::optional<RawResponse> RawConnection::read_response(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t head_end;
    while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
        if (!receive(deadline)) return std::nullopt;
    }
    RawResponse response;
    response.head = pending_.substr(0, head_end);
    // The status code sits at offset 9, e.g. "HTTP/1.1 404 …" gives substr(9, 3) = "404", so a
    // head shorter than 12 bytes cannot hold one.
    if (response.head.size() < 12) return std::nullopt;
    response.status = static_cast<unsigned>(std::stoi(response.head.substr(9, 3)));
    std::size_t length = 0;
    // Without Content-Length the body is empty. stoul throws on a value that is not a number.
    if (auto value = response.header("Content-Length")) length = std::stoul(*value);
    const std::size_t total = head_end + 4 + length;
    while (pending_.size() < total) {
        if (!receive(deadline)) return std::nullopt;
    }
    response.body = pending_.substr(head_end + 4, length);
    // Only this response is dropped; bytes of a following response stay in pending_.
    pending_.erase(0, total);
    return response;
}

std::string RawConnection::read_available(std::chrono::milliseconds timeout) {
    // Each call gets a fresh deadline, so reading stops after `timeout` of silence or at end of
    // stream.
    while (receive(std::chrono::steady_clock::now() + timeout)) {
    }
    return std::exchange(pending_, {});
}

bool RawConnection::closed_by_peer(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!eof_ && std::chrono::steady_clock::now() < deadline) {
        // receive's answer is ignored; the loop ends on end of stream or at the deadline.
        receive(deadline);
    }
    return eof_;
}

std::string post_request(std::string_view body, std::string_view extra_headers,
                         std::string_view target) {
    // Each field in extra_headers must end with its own CRLF, since the blank line follows it
    // directly, e.g. "X-A: 1\r\n".
    return fmt::format("POST {} HTTP/1.1\r\nHost: localhost\r\nContent-Length: {}\r\n{}\r\n{}",
                       target, body.size(), extra_headers, body);
}

}  // namespace drukvink::test_support
