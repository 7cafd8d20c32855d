#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace drukvink::net {

// Reads "127.0.0.1:6310" or "[::1]:6310". None for anything else.
[[nodiscard]] std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(
    std::string_view text);

}  // namespace drukvink::net
