/*
 * Finds the user id that owns the far end of a loopback TCP connection by asking the kernel's
 * sock_diag netlink interface about one socket. The connection's own local and peer addresses are
 * read first and then turned round into a lookup for the socket whose source is the peer and whose
 * destination is this end. The first matching record in the reply carries the owner's uid. Each
 * failure comes back as a Result error text, prefixed with sock_diag once the netlink exchange has
 * begun.
 */
#include "net/peer_owner.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>

#include "util/file_io.h"

namespace drukvink::net {
namespace {

// Copies an address into the 16 bytes inet_diag keeps one in (IPv4 in the first four).
void put_address(const sockaddr_storage& address, __be32 (&out)[4]) {
    // Zeroing first leaves the twelve unused bytes zero when the address is IPv4.
    std::memset(out, 0, sizeof out);
    if (address.ss_family == AF_INET) {
        std::memcpy(out, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, 4);
    } else {
        std::memcpy(out, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, 16);
    }
}

__be16 port_of(const sockaddr_storage& address) {
    // The port stays in network byte order, which is the order inet_diag takes it in, so nothing
    // is converted.
    return address.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(address).sin_port
                                        : reinterpret_cast<const sockaddr_in6&>(address).sin6_port;
}

}  // namespace

Result<uid_t> loopback_peer_owner(int connected_socket) {
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t local_length = sizeof local;
    socklen_t peer_length = sizeof peer;
    if (::getsockname(connected_socket, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
        ::getpeername(connected_socket, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) {
        return failure(errno_text(errno));
    }
    // A socket of any other family has no inet_diag entry, so it is refused before a netlink
    // socket is opened.
    if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) {
        return failure("geen TCP-verbinding");
    }

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = static_cast<__u8>(peer.ss_family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    // Every TCP state is accepted, because the exact address and port pair already picks out a
    // single socket.
    message.request.idiag_states = ~0U;
    // The other end's socket: its source is our peer, its destination is us.
    message.request.id.idiag_sport = port_of(peer);
    message.request.id.idiag_dport = port_of(local);
    put_address(peer, message.request.id.idiag_src);
    put_address(local, message.request.id.idiag_dst);
    // No cookie is known, so both words say so and the kernel matches on addresses and ports
    // alone.
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag.valid()) return failure(fmt::format("sock_diag: {}", errno_text(errno)));
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
        return failure(fmt::format("sock_diag: {}", errno_text(errno)));
    }
    // The buffer is aligned for nlmsghdr because the reply is read in place through NLMSG_DATA.
    // One recv is taken as the whole answer to this single exact lookup.
    alignas(nlmsghdr) std::array<char, 8192> answer{};
    const ssize_t received = ::recv(diag.get(), answer.data(), answer.size(), 0);
    if (received < 0) return failure(fmt::format("sock_diag: {}", errno_text(errno)));
    auto* reply = reinterpret_cast<nlmsghdr*>(answer.data());
    int length = static_cast<int>(received);
    for (; NLMSG_OK(reply, length); reply = NLMSG_NEXT(reply, length)) {
        // A netlink error carries a negative errno, so it is negated to get the error text.
        if (reply->nlmsg_type == NLMSG_ERROR) {
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(reply));
            return failure(fmt::format("sock_diag: {}", errno_text(-error->error)));
        }
        // The length check keeps a short message from being read past its end as an inet_diag_msg.
        if (reply->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            reply->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            return static_cast<const inet_diag_msg*>(NLMSG_DATA(reply))->idiag_uid;
        }
    }
    // This is reached when the reply held no matching record, for example when the other end has
    // already closed.
    return failure("sock_diag: de andere kant van de verbinding is niet gevonden");
}

}  // namespace drukvink::net
