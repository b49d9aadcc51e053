// The region manager's peers as the tests need them: an execution daemon's
// adapter report (SendAllAdapters with real addresses), its heartbeats (UDP
// datagrams from one of its interfaces), a taker of the heartbeat maps
// (AdapterHeartbeatCmd 190) and a manager that records the heartbeat
// status reports (HeartbeatStatus 206) and the region manager's notices.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "testing/ManagerStandin.h"

class ZqStream;

namespace standin {

struct InterfaceShape {
    std::string name;
    std::string address;
    std::string netmask;
};

// A SendAllAdapters body: machine name, its adapters with their
// interface names, addresses and netmasks.
bool routeAdapterReport(ZqStream &s, const std::string &machine,
                        const std::vector<InterfaceShape> &interfaces);

// One datagram with bytes from fromAddress to toAddress:port (127.0.0.1
// when not given); false when it could not be sent.
bool sendDatagram(const std::string &fromAddress, int port, const std::string &bytes);
bool sendDatagramTo(const std::string &fromAddress, const std::string &toAddress, int port,
                    const std::string &bytes);

// A heartbeat map as it arrived.
struct ReceivedMap {
    int port = 0;
    int interval = 0;
    std::vector<std::pair<std::string, std::string>> pairs;
};
// Answers 190 with the int 0 and records
// "map <port> <interval> <count> <theirs>><own> ..."; each map read is
// also handed to taken when it is given.
Answer heartbeatMapAnswer(const std::string &eventsPath,
                          std::function<void(const ReceivedMap &)> taken = nullptr);

// Answers 206 with the int 1 and records, for each machine of the report,
// "status <role> <machine> <address>=<state> ..." (the interfaces in
// address order); 189 as "notify <role> <region or empty>" and 208 as
// "info <role>".
Answer heartbeatStatusAnswer(const std::string &role, const std::string &eventsPath);

}  // namespace standin
