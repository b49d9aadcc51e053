// The two wire forms of adapter liveness that the region manager and the
// execution daemon share. The heartbeat map (AdapterHeartbeatCmd, 190):
// port, interval, the number of pairs, then each pair's execution-daemon
// address and region-manager address. The heartbeat: one UDP datagram
// beginning with the marker, from the execution daemon's interface to its
// paired region-manager interface, sealed by the process's datagram guard
// when machine authentication is on.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "runtime/base/String.h"

class ZqStream;

struct ZqAdapterHeartbeat {
    int port = 0;
    int interval = 0;
    // (execution-daemon address, region-manager address), in map order.
    std::vector<std::pair<std::string, std::string>> pairs;

    // Encodes the map, or decodes one in place of what it held; the list
    // grows pair by pair as they arrive, whatever the count says. 1, or 0.
    int route(ZqStream &s);
};

namespace HeartbeatDatagram {
inline constexpr const char *kMarker = "ZQ_HB\n";
inline constexpr size_t kMarkerLength = 6;
// One heartbeat from the local address from to to:port; 0, or -1 with
// why (an address not of this host, a seal refused, a failed send).
int send(const std::string &from, const std::string &to, int port, string &why);
}  // namespace HeartbeatDatagram
