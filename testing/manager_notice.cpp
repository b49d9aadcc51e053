// A master's announcement of a manager role's holder, as a program run on a
// host of a multi-host site (testing/README.md):
//   manager_notice MASTER_HOST NUMBER name HOLDER | empty | garbage
// sends CMnotify (67), RegMgrNotify (189) or RESDnotify (193) to the
// master's stream port on MASTER_HOST over machine authentication when the
// configuration (TARV_CONFIG) has it on: with the holder's name, with the
// end of record only, or with a string length no body follows. Exit status
// 0 when it was sent, 1 otherwise, 2 for wrong arguments.
#include <cstdio>
#include <cstring>

#include "runtime/base/Log.h"
#include "runtime/config/ConfigReport.h"
#include "runtime/config/ConfigTypes.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/net/Connection.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/security/MachineAuth.h"

int main(int argc, char **argv) {
    setProgramName(argv[0]);
    const bool named = argc == 5 && std::strcmp(argv[3], "name") == 0;
    const bool empty = argc == 4 && std::strcmp(argv[3], "empty") == 0;
    const bool garbage = argc == 4 && std::strcmp(argv[3], "garbage") == 0;
    if (!named && !empty && !garbage) {
        std::fprintf(stderr, "usage: %s MASTER_HOST NUMBER name HOLDER|empty|garbage\n", argv[0]);
        return 2;
    }
    const int number = std::atoi(argv[2]);
    ConfigReport report;
    if (ZqConfig::reload(new ZqConfig, report, ZqConfig::ReadFrom::Files) != 0) return 1;
    string why;
    if (MachineAuth::install(MachineAuth::Settings::fromConfig(), why) != 0) {
        std::fprintf(stderr, "machine authentication: %s\n", why.c_str());
        return 1;
    }
    const int port = static_cast<int>(ZqConfig::this_cluster->intValue(Kw::MASTER_STREAM_PORT));
    int error = 0;
    auto c = Connection::open(argv[1], port, SOCK_STREAM, &error);
    if (!c) {
        std::fprintf(stderr, "no connection to %s:%d: %d\n", argv[1], port, error);
        return 1;
    }
    c->encode();
    bool sent = Connection::writeHeader(
        *c, RouteFlag::make(ZQ_ROUTE_MASTER, ZQ_ROUTE_MASTER, number), 210);
    if (sent && named) {
        string holder(argv[4]);
        sent = c->route(holder);
    } else if (sent && garbage) {
        int length = 0x7ffffff0;
        sent = c->route(length);
    }
    sent = sent && c->endofrecord(1);
    std::printf("notice %s\n", sent ? "sent" : "not sent");
    return sent ? 0 : 1;
}
