// The route-flag word that starts every transaction: the kind of the
// sending daemon in bits 28-31, the kind of the target in bits 24-27 and the
// transaction number in bits 0-23.
#pragma once

#include <cstdint>

enum ZQ_RouteDaemon : int {
    ZQ_ROUTE_NONE = 0,
    ZQ_ROUTE_SCHEDD = 2,
    ZQ_ROUTE_CM = 3,
    ZQ_ROUTE_STARTD = 4,
    ZQ_ROUTE_STARTER = 5,
    ZQ_ROUTE_API = 8,
    ZQ_ROUTE_MASTER = 9,
    ZQ_ROUTE_REGMGR = 11,
    ZQ_ROUTE_RESMGR = 12,
};

// How an outbound transaction travels: 1 stream, 2 datagram, 4 SSL.
enum SocketType : int {
    ZQ_SOCKET_NONE = 0,
    ZQ_SOCKET_STREAM = 1,
    ZQ_SOCKET_DGRAM = 2,
    ZQ_SOCKET_SSL = 4,
};

namespace RouteFlag {
constexpr uint32_t make(int source, int target, int number) {
    return ((static_cast<uint32_t>(source) & 0xF) << 28) |
           ((static_cast<uint32_t>(target) & 0xF) << 24) |
           (static_cast<uint32_t>(number) & 0xFFFFFF);
}
constexpr int source(uint32_t word) {
    return static_cast<int>(word >> 28);
}
constexpr int target(uint32_t word) {
    return static_cast<int>((word >> 24) & 0xF);
}
constexpr int number(uint32_t word) {
    return static_cast<int>(word & 0xFFFFFF);
}
}  // namespace RouteFlag
