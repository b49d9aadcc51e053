// A tree order of the job-queue daemon, as a program run on that daemon's
// host of a multi-host site (testing/README.md):
//   tree_order STEP_ID DISPATCH_TIME CODE [-v VALUE] [-p PREEMPT] MACHINE...
// sends the tree command CODE (such as 56, vacate) for the step of that
// dispatch time as a hierarchical message (103) to the step's machines in
// their order: this program sends to the top nodes of the tree (fan-out
// 2), each node passes it on, and failures further down go to this host's
// job-queue daemon, the message's originator. Over machine authentication
// when the configuration (TARV_CONFIG) has it on, as the daemons connect.
// Prints one line per top node, "MACHINE answer N" (-1000: no answer).
// Exit status 0 when every top node took it, 1 otherwise, 2 for wrong
// arguments.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/base/Log.h"
#include "runtime/config/ConfigReport.h"
#include "runtime/config/ConfigTypes.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/model/HierarchicalData.h"
#include "runtime/net/Connection.h"
#include "runtime/net/HierarchicalCommunique.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/net/Socket.h"
#include "runtime/security/MachineAuth.h"

namespace {
constexpr int kFanout = 2;
constexpr int kNoAnswer = -1000;

int usage(const char *program) {
    std::fprintf(stderr,
                 "usage: %s STEP_ID DISPATCH_TIME CODE [-v VALUE] [-p PREEMPT] MACHINE...\n",
                 program);
    return 2;
}

// The message to one node of the tree; the node's answer.
int sendTo(int node, const std::vector<string> &machines, int port, HierJobCmd *command) {
    int error = 0;
    auto c = Connection::open(machines[node].c_str(), port, SOCK_STREAM, &error);
    if (!c) return kNoAnswer;
    string originator = Socket::localHostName();
    int from = ZQ_ROUTE_SCHEDD, to = ZQ_ROUTE_STARTD, flag = 0, fanout = kFanout;
    int count = static_cast<int>(machines.size());
    c->encode();
    bool sent = Connection::writeHeader(
                    *c, RouteFlag::make(from, to, HierarchicalCommunique::kMessage), 210) &&
                c->route(originator) && c->route(from) && c->route(to) && c->route(flag) &&
                c->route(fanout) && c->route(node) && c->route(count);
    for (string name : machines) sent = sent && c->route(name);
    Element *payload = command;
    sent = sent && c->route(payload) && c->endofrecord(1);
    int answer = kNoAnswer;
    c->decode();
    if (!sent || !c->skiprecord() || !c->route(answer)) return kNoAnswer;
    return answer;
}
}  // namespace

int main(int argc, char **argv) {
    setProgramName(argv[0]);
    if (argc < 5) return usage(argv[0]);
    const char *stepId = argv[1];
    const long long dispatched = std::atoll(argv[2]);
    const int code = std::atoi(argv[3]);
    bool hasValue = false;
    int value = 0, preempt = 0, opt = 0;
    optind = 4;
    while ((opt = getopt(argc, argv, "v:p:")) != -1) {
        if (opt == 'v') {
            hasValue = true;
            value = std::atoi(optarg);
        } else if (opt == 'p') {
            preempt = std::atoi(optarg);
        } else {
            return usage(argv[0]);
        }
    }
    std::vector<string> machines;
    for (int i = optind; i < argc; ++i) machines.emplace_back(argv[i]);
    if (machines.empty()) return usage(argv[0]);

    ConfigReport report;
    if (ZqConfig::reload(new ZqConfig, report, ZqConfig::ReadFrom::Files) != 0) return 1;
    string why;
    if (MachineAuth::install(MachineAuth::Settings::fromConfig(), why) != 0) {
        std::fprintf(stderr, "machine authentication: %s\n", why.c_str());
        return 1;
    }
    const int port = static_cast<int>(ZqConfig::this_cluster->intValue(Kw::STARTD_STREAM_PORT));
    HierJobCmd *command = HierJobCmd::createHierJobCmd();
    command->get_ref("tree_order");
    command->stepId = stepId;
    command->command = code;
    command->dispatchTime = dispatched;
    command->valuePresent = hasValue ? 1 : 0;
    command->value = value;
    command->preempt = preempt;
    bool taken = true;
    for (int node = 0; node < kFanout && node < static_cast<int>(machines.size()); ++node) {
        const int answer = sendTo(node, machines, port, command);
        std::printf("%s answer %d\n", machines[node].c_str(), answer);
        taken = taken && answer == 1;
    }
    command->rel_ref("tree_order");
    return taken ? 0 : 1;
}
