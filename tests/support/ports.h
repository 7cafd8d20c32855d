#pragma once

#include <cstdint>

#include <netinet/in.h>

namespace drukvink::test_support {

// A port of 127.0.0.1 that nothing listens on now, for a server the test starts on a fixed
// port. Taken at random below the kernel's range for outgoing connections, so no client of a
// test running alongside is given it before the server binds it.
[[nodiscard]] std::uint16_t free_loopback_port();

// 127.0.0.1 at the port, for bind and connect.
[[nodiscard]] sockaddr_in loopback_address(std::uint16_t port);

}  // namespace drukvink::test_support
