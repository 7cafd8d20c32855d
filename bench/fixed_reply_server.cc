// The least a server can do for a request: answer every read from a connection with the same
// short HTTP reply, one connection at a time, on the calling thread. Driven by the same load as
// the real program, its latency is what the machine itself adds (loopback, scheduling) and so
// the floor under every server's figures.
//   fixed_reply_server   (prints the port it listens on, on 127.0.0.1, then serves until killed)
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string_view>

#include <netinet/in.h>
#include <netinet/tcp.h>

namespace {

using namespace std::string_view_literals;

constexpr std::string_view kReply =
    "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nContent-Length: 9\r\n\r\n"
    "\x02\x00\x00\x00\x00\x00\x00\x01\x03"sv;

void serve(int connection) {
    const int on = 1;
    ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::array<char, 16384> buffer{};
    while (::read(connection, buffer.data(), buffer.size()) > 0) {
        if (::write(connection, kReply.data(), kReply.size()) < 0) {
            break;
        }
    }
    ::close(connection);
}

}  // namespace

int main() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("fixed_reply_server");
        return 1;
    }
    std::printf("%u\n", ntohs(address.sin_port));
    std::fflush(stdout);
    for (;;) {
        const int connection = ::accept(listener, nullptr, nullptr);
        if (connection >= 0) {
            serve(connection);
        }
    }
}
