// Reverse name lookups of peer addresses, remembered for a while. Every
// inbound connection and datagram names its peer; asking the resolver each
// time puts a name-server round trip (up to its whole timeout when the
// server is slow or drops queries) in front of every request. One lookup
// per address is in flight at a time; the others asking for it wait for
// that answer without holding anything.
#pragma once

#include <sys/socket.h>

#include "runtime/base/String.h"

namespace HostNameCache {
// The peer's host name, or its numeric address when it has no name;
// empty for an address that is neither IPv4 nor IPv6.
string nameOf(const sockaddr *addr, socklen_t len);
}  // namespace HostNameCache
