// A starter's notice to its job-queue daemon, as a program run on a host
// of a multi-host site (testing/README.md):
//   step_notice SCHEDD_HOST STEP_ID MESSAGE
// sends MpichTerminateStepCmd (166) with the step id and the message to
// the job-queue daemon's stream port on SCHEDD_HOST, over machine
// authentication when the configuration (TARV_CONFIG) has it on, as the
// daemons connect. The notice has no answer. Exit status 0 when it was
// sent, 1 otherwise, 2 for wrong arguments.
#include <cstdio>

#include "runtime/base/Log.h"
#include "runtime/config/ConfigReport.h"
#include "runtime/config/ConfigTypes.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/net/Connection.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/security/MachineAuth.h"

namespace {
constexpr int kMpichTerminateStep = 166;
}

int main(int argc, char **argv) {
    setProgramName(argv[0]);
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s SCHEDD_HOST STEP_ID MESSAGE\n", argv[0]);
        return 2;
    }
    ConfigReport report;
    if (ZqConfig::reload(new ZqConfig, report, ZqConfig::ReadFrom::Files) != 0) return 1;
    string why;
    if (MachineAuth::install(MachineAuth::Settings::fromConfig(), why) != 0) {
        std::fprintf(stderr, "machine authentication: %s\n", why.c_str());
        return 1;
    }
    const int port = static_cast<int>(ZqConfig::this_cluster->intValue(Kw::SCHEDD_STREAM_PORT));
    int error = 0;
    auto c = Connection::open(argv[1], port, SOCK_STREAM, &error);
    if (!c) {
        std::fprintf(stderr, "no connection to %s:%d: %d\n", argv[1], port, error);
        return 1;
    }
    string id(argv[2]), message(argv[3]);
    c->encode();
    const bool sent =
        Connection::writeHeader(
            *c, RouteFlag::make(ZQ_ROUTE_STARTER, ZQ_ROUTE_SCHEDD, kMpichTerminateStep), 210) &&
        c->route(id) && c->route(message) && c->endofrecord(1);
    std::printf("notice %s\n", sent ? "sent" : "not sent");
    return sent ? 0 : 1;
}
