// A parallel step's start order with network statements, as a program run
// on the job-queue daemon's host of a multi-host site (testing/README.md):
//   network_start_order JOB USER MACHINE=TASK[,TASK...]...
// sends the start order of step JOB.0 of this host's job-queue daemon to
// the top nodes of the machines' tree (fan-out 2), the step running
// "/bin/sleep 600" as USER on every machine (a serial-like task a host), each machine running the task ids given, with
// two network usages (keys 3 and 4) of two instances each on network 5.
// Over machine authentication when the configuration has it on. Prints
// one line per top node, "MACHINE answer N". Exit status 0 when every top
// node took it, 1 otherwise, 2 for wrong arguments.
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/base/Log.h"
#include "runtime/config/ConfigReport.h"
#include "runtime/config/ConfigTypes.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/net/Socket.h"
#include "runtime/security/MachineAuth.h"
#include "testing/JobStartStandin.h"

int main(int argc, char **argv) {
    setProgramName(argv[0]);
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s JOB USER MACHINE=TASK[,TASK...]...\n", argv[0]);
        return 2;
    }
    standin::StartOrder order;
    order.scheddHost = Socket::localHostName().c_str();
    order.jobNumber = std::atoi(argv[1]);
    order.jobKey = order.jobNumber;
    order.user = argv[2];
    order.executable = "/bin/sleep";
    order.arguments = {"600"};
    // Run where it is: a step of no job-queue daemon's has no spooled program.
    order.checkpointable = true;
    order.machine = "";
    standin::TreeOrder tree;
    tree.destinations.clear();
    tree.originator = order.scheddHost;
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        const size_t eq = arg.find('=');
        if (eq == std::string::npos) return 2;
        std::vector<int> ids;
        std::stringstream list(arg.substr(eq + 1));
        for (std::string id; std::getline(list, id, ',');) ids.push_back(std::atoi(id.c_str()));
        order.parallelTasks.emplace_back(arg.substr(0, eq), ids);
        tree.destinations.push_back(arg.substr(0, eq));
    }
    for (int key : {3, 4}) {
        standin::StartOrder::Network usage;
        usage.name = "sn" + std::to_string(key);
        usage.key = key;
        usage.instances = 2;
        order.networks.push_back(usage);
    }
    ConfigReport report;
    if (ZqConfig::reload(new ZqConfig, report, ZqConfig::ReadFrom::Files) != 0) return 1;
    string why;
    if (MachineAuth::install(MachineAuth::Settings::fromConfig(), why) != 0) {
        std::fprintf(stderr, "machine authentication: %s\n", why.c_str());
        return 1;
    }
    const int port = static_cast<int>(ZqConfig::this_cluster->intValue(Kw::STARTD_STREAM_PORT));
    bool taken = true;
    for (int node = 0; node < tree.fanout && node < static_cast<int>(tree.destinations.size());
         ++node) {
        tree.node = node;
        const int answer =
            standin::sendStartOrderTo(tree.destinations[node], port, order, tree);
        std::printf("%s answer %d\n", tree.destinations[node].c_str(), answer);
        taken = taken && answer == 1;
    }
    return taken ? 0 : 1;
}
