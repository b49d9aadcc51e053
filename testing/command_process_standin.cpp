// The command process that waits for the result of a command it sent to
// another cluster, run on a host of a multi-host site (testing/README.md):
//   command_process_standin ADDRESS PORT EVENTS
// listens on ADDRESS:PORT over machine authentication as the
// configuration (TARV_CONFIG) has it, and records each RemoteReturnCmd
// (136) as "136 rc=R cmd=C flags=F messages=M", answering 1; "ready" once
// it listens. It runs until it is killed.
#include <cstdio>
#include <cstdlib>

#include "runtime/base/Log.h"
#include "runtime/config/ConfigReport.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/model/ReturnData.h"
#include "runtime/security/MachineAuth.h"
#include "testing/ManagerStandin.h"

int main(int argc, char **argv) {
    setProgramName(argv[0]);
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s ADDRESS PORT EVENTS\n", argv[0]);
        return 2;
    }
    ConfigReport report;
    if (ZqConfig::reload(new ZqConfig, report, ZqConfig::ReadFrom::Files) != 0) return 1;
    string why;
    if (MachineAuth::install(MachineAuth::Settings::fromConfig(), why) != 0) {
        std::fprintf(stderr, "machine authentication: %s\n", why.c_str());
        return 1;
    }
    const std::string events = argv[3];
    standin::Listener l;
    l.role = "command";
    l.port = std::atoi(argv[2]);
    l.answer = [events](ConnectionStream &c, int number) {
        ReturnData data;
        c.decode();
        if (number != 136 || !data.routeFastPath(c) || !standin::readToEnd(c)) return false;
        standin::record(events, "136 rc=" + std::to_string(data.rc) +
                                    " cmd=" + std::to_string(data.cmd) +
                                    " flags=" + std::to_string(data.flags) +
                                    " messages=" + data.messageText().c_str());
        return standin::answerInts(c, {1});
    };
    return standin::serve(argv[1], {l}, events);
}
