// The machine-report client as a program:
//   report_client FROM RM_HOST RM_PORT [--take-registrations PORT EVENTS] STEP...
// speaks to the resource manager as the machine whose loopback address is
// FROM. Steps, in order, each printing one line:
//   reset                  ScheddReset        "reset 0x<start>" or "reset none"
//   schedd-info:STATE      ScheddInfo         "schedd-info sent"
//   startd-info:CPUS       StartdInfo         "startd-info sent"
//   adapters               SendAllAdapters    "adapters sent"
//   schedd-shutdown        ScheddShutdown     "schedd-shutdown sent"
//   startd-shutdown        StartdShutdown     "startd-shutdown sent"
//   move:JOB:SOURCE:TARGET MoveSpoolJobs      "move <ack>" or "move none"
//   wait-registrations:N   waits (up to 20 s) until N registration lists came
// With --take-registrations it listens on FROM:PORT as the machine's
// job-queue daemon and records each registration list (210) in EVENTS.
// Exit status 0 when every step was sent, 1 otherwise, 2 for a wrong line.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testing/ReportClient.h"

namespace {
std::vector<std::string> split(const std::string &s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    for (std::string part; std::getline(in, part, ':');) out.push_back(part);
    return out;
}

int linesStarting(const std::string &path, const std::string &prefix) {
    std::ifstream in(path);
    int n = 0;
    for (std::string l; std::getline(in, l);)
        if (l.rfind(prefix, 0) == 0) ++n;
    return n;
}
}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) return 2;
    const std::string from = argv[1], host = argv[2];
    int port = 0;
    if (!standin::parseNumber(argv[3], port)) return 2;
    int i = 4;
    std::unique_ptr<standin::RegistrationTaker> taker;
    std::string events;
    if (i + 2 < argc && std::string(argv[i]) == "--take-registrations") {
        int listenPort = 0;
        if (!standin::parseNumber(argv[i + 1], listenPort)) return 2;
        events = argv[i + 2];
        taker = std::make_unique<standin::RegistrationTaker>(from, listenPort, events);
        if (!taker->listening()) return 1;
        i += 3;
    }
    standin::ReportClient client(from, host, port);
    if (!client.connected()) {
        std::printf("connect failed\n");
        return 1;
    }
    standin::MachineShape shape;
    shape.name = from;
    bool ok = true;
    for (; i < argc; ++i) {
        std::vector<std::string> step = split(argv[i]);
        const std::string &what = step[0];
        int n = 0;
        if (what == "reset") {
            std::optional<int> start = client.scheddReset();
            if (start)
                std::printf("reset 0x%x\n", *start);
            else
                std::printf("reset none\n");
        } else if (what == "schedd-info" && step.size() == 2 && standin::parseNumber(step[1], n)) {
            shape.scheddState = n;
            ok = client.scheddInfo(shape) && ok;
            std::printf("schedd-info sent\n");
        } else if (what == "startd-info" && step.size() == 2 && standin::parseNumber(step[1], n)) {
            shape.cpus = n;
            ok = client.startdInfo(shape) && ok;
            std::printf("startd-info sent\n");
        } else if (what == "adapters") {
            ok = client.sendAllAdapters(shape) && ok;
            std::printf("adapters sent\n");
        } else if (what == "schedd-shutdown") {
            ok = client.scheddShutdown() && ok;
            std::printf("schedd-shutdown sent\n");
        } else if (what == "startd-shutdown") {
            ok = client.startdShutdown() && ok;
            std::printf("startd-shutdown sent\n");
        } else if (what == "move" && step.size() == 4) {
            std::optional<int> ack = client.moveSpoolJobs(step[1], step[2], step[3]);
            if (ack)
                std::printf("move %d\n", *ack);
            else
                std::printf("move none\n");
        } else if (what == "wait-registrations" && step.size() == 2 &&
                   standin::parseNumber(step[1], n) && taker) {
            for (int waited = 0; waited < 2000 && linesStarting(events, "registrations") < n;
                 ++waited)
                usleep(10000);
            std::printf("registrations %d\n", linesStarting(events, "registrations"));
        } else {
            return 2;
        }
        std::fflush(stdout);
    }
    return ok ? 0 : 1;
}
