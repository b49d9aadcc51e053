// The step starter stand-in, run by the execution daemon as its STARTER:
//   Tarv_starter -p 211 [-r] [-s STEP] -c COMM [-C DIR]
// It appends its command line to the file TARV_STARTER_STANDIN_EVENTS
// names, fetches its step's job with SendJobStep (88) on the daemon's
// "_startd_sun" socket, records the outcome and then, by
// TARV_STARTER_STANDIN_MODE: "exit" (the default) ends at once (a pool
// starter once it has served its JobStep), "wait" ends at SIGTERM,
// "ignore" ignores SIGTERM and waits to be killed.
// Started without -s it is a pool starter: it announces its pid with
// AvailableStarter (129) and records "pool PID announced"; every SIGHUP
// it gets is recorded as "pool PID SIGHUP". It serves JobStep (128) on its
// own "_startd_sun" socket, recording "pool PID job STEP" and answering 1;
// in the mode "deaf" it opens no socket (and otherwise waits as "wait").
// A step starter that waits records each SIGTSTP (a vacate order) as
// "vacate STEP".
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <fstream>

#include "runtime/model/Job.h"
#include "runtime/model/Machine.h"
#include "runtime/net/Connection.h"
#include "runtime/net/ConnectionStream.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/net/StarterSockets.h"
#include "runtime/net/Transport.h"
#include "testing/ManagerStandin.h"

namespace {
constexpr int kSendJobStep = 88;
constexpr int kAvailableStarter = 129;
constexpr uint32_t kJobStep = 128;

volatile sig_atomic_t hangups = 0;
void onHangup(int) {
    hangups = hangups + 1;
}

volatile sig_atomic_t vacates = 0;
void onVacate(int) { vacates = vacates + 1; }

// The pool starter's own transaction socket, listening; -1 on failure.
int listenForJobStep(const std::string &comm) {
    string path = StarterSockets::transactionPath(comm.c_str(), getpid());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (static_cast<size_t>(path.length()) >= sizeof(addr.sun_path)) return -1;
    std::strcpy(addr.sun_path, path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// JobStep: the job of the step this starter was given; the ack is 1.
std::string serveJobStep(int fd) {
    ConnectionStream c(std::make_unique<SocketTransport>(fd));
    uint32_t routeFlag = 0;
    int version = 0;
    c.decode();
    if (!Connection::readHeader(c, routeFlag, version)) return "no header";
    if ((routeFlag & 0xffff) != kJobStep) return "code " + std::to_string(routeFlag & 0xffff);
    Job *job = Job::createNew("starter standin");
    Element *element = job;
    Machine::RegisterUnknownMachines known;
    if (!Element::route_decode(c, element)) {
        job->rel_ref("starter standin");
        return "job not received";
    }
    JobStep::Cursor cursor = nullptr;
    Step *step = job->getFirstJobStep(cursor);
    std::string got = step ? step->id().c_str() : "(no step)";
    job->rel_ref("starter standin");
    int ack = 1;
    c.encode();
    if (!c.route(ack) || !c.endofrecord(1)) return "ack not sent";
    return "job " + got;
}

std::string announce(const std::string &comm) {
    int error = 0;
    auto c =
        Connection::openUnix(StarterSockets::startdPath(comm.c_str()).c_str(), SOCK_STREAM, &error);
    if (!c) return "no connection: " + std::string(strerror(error));
    int pid = static_cast<int>(getpid());
    c->encode();
    if (!Connection::writeHeader(
            *c, RouteFlag::make(ZQ_ROUTE_STARTER, ZQ_ROUTE_STARTD, kAvailableStarter),
            Machine::kProtocolVersion) ||
        !c->route(pid) || !c->endofrecord(1))
        return "announcement not sent";
    return "announced";
}

}  // namespace

// The step's job with SendJobStep; kept, when given, receives the job.
std::string fetchJob(const std::string &comm, const std::string &stepId, Job **kept = nullptr) {
    int error = 0;
    auto c =
        Connection::openUnix(StarterSockets::startdPath(comm.c_str()).c_str(), SOCK_STREAM, &error);
    if (!c) return "no connection: " + std::string(strerror(error));
    string id(stepId.c_str());
    c->encode();
    if (!Connection::writeHeader(*c,
                                 RouteFlag::make(ZQ_ROUTE_STARTER, ZQ_ROUTE_STARTD, kSendJobStep),
                                 Machine::kProtocolVersion) ||
        !c->route(id) || !c->endofrecord(1))
        return "request not sent";
    int answer = 0;
    c->decode();
    if (!c->skiprecord() || !c->route(answer)) return "no answer";
    if (answer != 1) return "answer " + std::to_string(answer);
    Job *job = Job::createNew("starter standin");
    Element *element = job;
    // The stand-in knows no configuration: the machines the job names are
    // taken as they come.
    Machine::RegisterUnknownMachines known;
    if (!c->skiprecord() || !Element::route_decode(*c, element)) {
        job->rel_ref("starter standin");
        return "job not received";
    }
    JobStep::Cursor cursor = nullptr;
    Step *step = job->getFirstJobStep(cursor);
    std::string got = step ? step->id().c_str() : "(no step)";
    if (kept)
        *kept = job;
    else
        job->rel_ref("starter standin");
    int ack = 1;
    c->encode();
    if (!c->route(ack) || !c->endofrecord(1)) return "ack not sent";
    return "job " + got;
}

int runScript(const std::string &events, const std::string &comm, const std::string &stepId,
              const std::string &script);

int main(int argc, char **argv) {
    const char *events = std::getenv("TARV_STARTER_STANDIN_EVENTS");
    const char *modeText = std::getenv("TARV_STARTER_STANDIN_MODE");
    std::string mode = modeText ? modeText : "exit";
    std::string events_ = events ? events : "/dev/null";
    std::string line = "argv";
    std::string stepId, comm;
    for (int i = 0; i < argc; ++i) {
        line += std::string(" ") + argv[i];
        if (i + 1 < argc && std::strcmp(argv[i], "-s") == 0) stepId = argv[i + 1];
        if (i + 1 < argc && std::strcmp(argv[i], "-c") == 0) comm = argv[i + 1];
    }
    standin::record(events_, line);
    // The site ends every starter of its own at teardown, also one a
    // failed test left waiting.
    if (events) standin::record(events_ + ".pids", std::to_string(getpid()));
    if (std::getenv("MP_CHECKPOINT")) standin::record(events_, "MP_CHECKPOINT=yes");
    if (mode == "ignore") signal(SIGTERM, SIG_IGN);
    std::string pool = "pool " + std::to_string(getpid()) + " ";
    // SIGHUP is blocked but while waiting, so none goes unrecorded.
    sigset_t hup, waitMask;
    sigemptyset(&hup);
    sigaddset(&hup, SIGHUP);
    sigaddset(&hup, SIGTSTP);
    sigprocmask(SIG_BLOCK, &hup, &waitMask);
    sigdelset(&waitMask, SIGHUP);
    sigdelset(&waitMask, SIGTSTP);
    if (!stepId.empty()) signal(SIGTSTP, onVacate);
    if (stepId.empty()) {
        signal(SIGHUP, onHangup);
        int listener = mode == "deaf" ? -2 : listenForJobStep(comm);
        if (listener == -1) standin::record(events_, pool + "cannot listen");
        standin::record(events_, pool + announce(comm));
        if (listener >= 0)
            std::thread([listener, events_, pool, mode] {
                for (;;) {
                    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                    if (fd < 0) continue;
                    standin::record(events_, pool + serveJobStep(fd));
                    // In the mode "exit" a pool starter ends with its step.
                    if (mode == "exit") _exit(0);
                }
            }).detach();
    } else {
        const char *scripts = std::getenv("TARV_STARTER_STANDIN_SCRIPTS");
        bool recovery = false;
        for (int i = 0; i < argc; ++i) recovery = recovery || std::strcmp(argv[i], "-r") == 0;
        std::string script = scripts ? std::string(scripts) + "/" + stepId + (recovery ? ".r" : "")
                                     : std::string();
        if (!script.empty() && access(script.c_str(), R_OK) == 0)
            return runScript(events_, comm, stepId, script);
        standin::record(events_, fetchJob(comm, stepId));
    }
    if (mode == "exit" && !stepId.empty()) return 0;
    for (int recorded = 0, vacated = 0;;) {
        sigsuspend(&waitMask);
        for (; recorded < hangups; ++recorded) standin::record(events_, pool + "SIGHUP");
        for (; vacated < vacates; ++vacated) standin::record(events_, "vacate " + stepId);
    }
}
