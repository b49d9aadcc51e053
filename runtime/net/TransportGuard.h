// The process-wide guard of TCP stream connections: when one is set, every
// accepted and every opened TCP stream connection runs over the transport
// it makes (an authenticating one), and a transport whose establish()
// fails is closed before any transaction runs.
#pragma once

#include <memory>

#include "runtime/net/Transport.h"

class TransportGuard {
  public:
    virtual ~TransportGuard() = default;
    // The transport of an accepted connection (established later, on the
    // connection's own thread); owns fd.
    virtual std::unique_ptr<Transport> accepted(int fd) = 0;
    // The transport of a connection this process opened to host; owns fd.
    virtual std::unique_ptr<Transport> connected(int fd, const char *host) = 0;
};

namespace Connection {
// Sets the guard (null: plain sockets). Set at start-up or reconfiguration;
// connections already made keep theirs.
void setGuard(std::shared_ptr<TransportGuard> guard);
std::shared_ptr<TransportGuard> guard();
}  // namespace Connection
