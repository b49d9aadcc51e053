// An execution daemon as its region manager sees it, for the multi-host
// tests: reports the machine's interfaces (SendAllAdapters) until a
// heartbeat map arrives, then beats every pair of the latest map at its
// interval until killed. Events go to the events file as HeartbeatPeer
// records them.
//   heartbeat_standin <machine> <region manager address> <region manager port>
//                     <execution daemon port> <events file> <address/netmask>...
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/net/ConnectionStream.h"
#include "testing/HeartbeatPeer.h"
#include "testing/ManagerStandin.h"
#include "testing/ReportClient.h"

int main(int argc, char **argv) {
    if (argc < 7) return 2;
    const std::string machine = argv[1], regmgr = argv[2], events = argv[5];
    const int regmgrPort = std::atoi(argv[3]), startdPort = std::atoi(argv[4]);
    std::vector<standin::InterfaceShape> interfaces;
    for (int i = 6; i < argc; ++i) {
        const std::string a = argv[i];
        const size_t slash = a.find('/');
        if (slash == std::string::npos) return 2;
        interfaces.push_back({"eth" + std::to_string(i - 6), a.substr(0, slash), a.substr(slash + 1)});
    }
    std::mutex lock;
    standin::ReceivedMap map;
    bool mapped = false;
    standin::BackgroundListener listener(
        interfaces[0].address,
        {"startd", startdPort,
         standin::heartbeatMapAnswer(events, [&](const standin::ReceivedMap &m) {
             std::lock_guard<std::mutex> hold(lock);
             map = m;
             mapped = true;
         })},
        events);
    if (!listener.listening()) return 1;
    for (int attempt = 0; attempt < 60; ++attempt) {
        {
            std::lock_guard<std::mutex> hold(lock);
            if (mapped) break;
        }
        standin::ReportClient c(interfaces[0].address, regmgr, regmgrPort);
        c.send(120, [&](ConnectionStream &s) { return standin::routeAdapterReport(s, machine, interfaces); });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    standin::record(events, "beating");
    for (;;) {
        standin::ReceivedMap now;
        {
            std::lock_guard<std::mutex> hold(lock);
            now = map;
        }
        // A failed send (an interface taken down) is the lost beat itself.
        for (const auto &[theirs, own] : now.pairs)
            standin::sendDatagramTo(theirs, own, now.port, "ZQ_HB\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(1000 * (now.interval > 0 ? now.interval : 1) / 2));
    }
}
