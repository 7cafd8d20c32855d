#include "support/ports.h"

#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <stdexcept>

#include "util/file_io.h"

namespace drukvink::test_support {
namespace {

// The first port of the kernel's range for outgoing connections (32768 by default).
std::uint16_t first_ephemeral_port() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    // When the file cannot be opened, the read does nothing and low keeps 32768.
    int low = 32768;
    range >> low;
    return static_cast<std::uint16_t>(low);
}

bool can_bind(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = loopback_address(port);
    return fd.valid() &&
           ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

std::uint16_t free_loopback_port() {
    constexpr std::uint16_t kLowest = 20000;
    const std::uint16_t highest = first_ephemeral_port() - 1;
    std::random_device seed;
    std::mt19937 random(seed());
    std::uniform_int_distribution<int> pick(kLowest, highest);
    // Up to 1000 random tries, and the same port may be tried more than once. With the default
    // range the candidates are 20000 to 32767.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const auto port = static_cast<std::uint16_t>(pick(random));
        if (can_bind(port)) return port;
    }
    throw std::runtime_error("no free loopback port below the ephemeral range");
}

}  // namespace drukvink::test_support
