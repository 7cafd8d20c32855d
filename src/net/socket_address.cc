/*
 * Parses host:port text into a TCP endpoint, splitting at the last colon so that an IPv6 host
 * keeps its own colons.
 */
#include "net/socket_address.h"

#include <charconv>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace drukvink::net {

std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view host = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);
    // For example, "[::1]:6310" splits into "[::1]" and "6310", and the brackets are then stripped
    // to give "::1".
    const bool bracketed = host.starts_with('[') && host.ends_with(']');
    if (bracketed) {
        host = host.substr(1, host.size() - 2);
    }
    unsigned port = 0;
    const auto [end, ec] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The whole port text must be digits with a value from 0 to 65535, so "80x", "" and "70000"
    // all give none.
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535 ||
        port_text.empty()) {
        return std::nullopt;
    }
    boost::system::error_code parse_error;
    // make_address accepts either address family; the bracket check below is what ties the family
    // to the notation.
    const auto address = boost::asio::ip::make_address(std::string(host), parse_error);
    // An IPv6 address must be bracketed, an IPv4 one must not.
    if (parse_error || address.is_v6() != bracketed) {
        return std::nullopt;
    }
    return boost::asio::ip::tcp::endpoint(address, static_cast<unsigned short>(port));
}

}  // namespace drukvink::net
