// The process-wide guard of datagrams between machines: when one is set,
// every UDP datagram this process sends is sealed by it, and every one it
// receives must open through it (proving its sending machine) or is
// dropped before anything in it is read.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "runtime/base/String.h"
#include "runtime/net/PeerIdentity.h"

class DatagramGuard {
  public:
    virtual ~DatagramGuard() = default;
    // The datagram that carries payload; 0, or -1 with why.
    virtual int seal(const std::vector<char> &payload, std::vector<char> &wire, string &why) = 0;
    // The payload of a received datagram and who proved to have sent it;
    // 0, or -1 with why.
    virtual int open(const char *wire, size_t n, std::vector<char> &payload, PeerIdentity &sender,
                     string &why) = 0;
};

namespace Connection {
// Sets the guard (null: plain datagrams). Set at start-up or
// reconfiguration.
void setDatagramGuard(std::shared_ptr<DatagramGuard> guard);
std::shared_ptr<DatagramGuard> datagramGuard();
}  // namespace Connection
