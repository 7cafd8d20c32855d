#pragma once

#include <sys/types.h>

#include "util/result.h"

namespace drukvink::net {

// The account that owns the other end of a TCP connection over the loopback interface: the
// kernel's socket table (NETLINK_SOCK_DIAG, inet_diag) is asked for the socket whose address
// and port pair is this connection's seen from the other side. Works for IPv4 and IPv6 and
// needs no privilege. Fails when the other end is not on this machine or is gone already.
[[nodiscard]] Result<uid_t> loopback_peer_owner(int connected_socket);

}  // namespace drukvink::net
