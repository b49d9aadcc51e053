// The scripted step starter of the stand-in (testing/README.md): the
// script of its step, one order a line, is run after the job is fetched.
//   state N        report machine status N with JobStatus (63); the
//                  status, and the usage records, go to the status file
//   reports N      N JobStatus reports of running states (3 and 4 in
//                  turn), without the status file
//   usage J S      job and starter user time (seconds) from now on
//   tasks          UserTasksTerminated (117)
//   garbage        a JobStatus whose buffer does not decode
//   misnamed       a JobStatus whose buffer holds the step under another id
//   sendjob-misnamed  SendJob is answered from now on with the job whose
//                  step has another id
//   wait           until SIGTERM or CompleteJob (89), which is recorded
//   until PATH     until the file PATH exists (the test makes it once it
//                  has seen what must come first)
//   child          a process that sleeps until killed; with
//                  TARV_STARTER_STANDIN_FREEZER set it goes into the
//                  starter's freezer group
//   orphan         a process that sleeps until killed, whose parent (a
//                  child of the starter) has ended
//   burn           a process that burns the processor until killed
//   exit N         end with exit status N
//   signal N       end by signal N
// Every order is recorded; Ping (75), CompleteJob (89) and SendJob (88:
// the fetched job and the pid, for a daemon that cannot rebuild the step
// from its file) are served on the starter's own socket all the while, and
// SignalJob (219), Preempt (95), Unpreempt (96), SendMasterPort (163) and
// InitiateExec (64) are recorded there.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "runtime/model/Job.h"
#include "runtime/model/Machine.h"
#include "runtime/model/Status.h"
#include "runtime/model/Step.h"
#include "runtime/net/Connection.h"
#include "runtime/net/ConnectionStream.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/net/StarterSockets.h"
#include "runtime/net/Transport.h"
#include "runtime/store/StatusFile.h"
#include "runtime/stream/ZqStream.h"
#include "testing/ManagerStandin.h"

std::string fetchJob(const std::string &comm, const std::string &stepId, Job **kept);

namespace {
constexpr uint32_t kPing = 75;
constexpr uint32_t kCompleteJob = 89;
constexpr uint32_t kSendJob = 88;
constexpr uint32_t kSignalJob = 219;
constexpr uint32_t kPreempt = 95;
constexpr uint32_t kUnpreempt = 96;
constexpr uint32_t kSendMasterPort = 163;
constexpr uint32_t kInitiateExec = 64;
int wakeFds[2] = {-1, -1};
// The job as it was fetched, kept as the script changes its status.
std::atomic<Job *> fetchedJob{nullptr};
std::atomic<bool> sendJobMisnamed{false};

void onTerm(int) {
    char c = 'T';
    if (write(wakeFds[1], &c, 1) < 0) return;
}

int listenOn(const string &path) {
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

// Ping and CompleteJob, each on the connection the daemon opened.
void serve(int fd, std::string events, std::string stepId) {
    ConnectionStream c(std::make_unique<SocketTransport>(fd));
    for (;;) {
        uint32_t routeFlag = 0;
        int version = 0;
        if (!Connection::readHeader(c, routeFlag, version)) return;
        uint32_t number = routeFlag & 0xffff;
        if (number == kPing) {
            standin::record(events, "ping " + stepId);
            int answer = 1;
            c.encode();
            if (!c.route(answer) || !c.endofrecord(1)) return;
        } else if (number == kSendJob) {
            standin::record(events, "sendjob " + stepId);
            Job *job = fetchedJob.load();
            int pid = static_cast<int>(getpid());
            c.encode();
            c.transactionCode =
                static_cast<int>(RouteFlag::make(ZQ_ROUTE_STARTER, ZQ_ROUTE_STARTD, kSendJob));
            JobStep::Cursor cursor = nullptr;
            Step *step = job ? job->getFirstJobStep(cursor) : nullptr;
            string own = step ? step->id() : string();
            if (step && sendJobMisnamed) step->setId(string("elsewhere.1.0"));
            Element *element = job;
            bool sent = job && c.route(element) && c.route(pid) && c.endofrecord(1);
            if (step) step->setId(own);
            c.transactionCode = 0;
            if (!sent) return;
        } else if (number == kCompleteJob) {
            standin::record(events, "complete " + stepId);
            char w = 'C';
            if (write(wakeFds[1], &w, 1) < 0) return;
        } else if (number == kSignalJob) {
            int sig = 0, command = 0, mode = 0, given = 0;
            string id;
            if (!c.route(sig) || !c.route(id) || !c.route(command) || !c.route(mode) ||
                !c.route(given) || !c.skiprecord())
                return;
            standin::record(events, "signaljob " + std::string(id.c_str()) + " " +
                                        std::to_string(sig) + " " + std::to_string(command) +
                                        " " + std::to_string(mode) + " " + std::to_string(given));
        } else if (number == kPreempt) {
            int flag = 0;
            if (!c.route(flag) || !c.skiprecord()) return;
            standin::record(events, "preempt " + stepId + " " + std::to_string(flag));
        } else if (number == kUnpreempt) {
            if (!c.skiprecord()) return;
            standin::record(events, "unpreempt " + stepId);
        } else if (number == kSendMasterPort) {
            int port = 0;
            string host;
            if (!c.route(port) || !c.route(host) || !c.skiprecord()) return;
            standin::record(events, "masterport " + stepId + " " + std::to_string(port) + " " +
                                        host.c_str());
        } else if (number == kInitiateExec) {
            if (!c.skiprecord()) return;
            standin::record(events, "initiateexec " + stepId);
        } else {
            standin::record(events, "request " + std::to_string(number));
            return;
        }
    }
}

Status *localStatus(Step *step) {
    Step::MachineStatusList::cursor_t cursor = nullptr;
    ZqMachine *m = step->getFirstMachine(cursor);
    return m ? step->machineStatus(m) : nullptr;
}

// A request to the daemon's Unix socket; its int answer, or -1000.
int askDaemon(const std::string &comm, uint32_t number,
              const std::function<bool(ConnectionStream &)> &body) {
    int error = 0;
    auto c =
        Connection::openUnix(StarterSockets::startdPath(comm.c_str()).c_str(), SOCK_STREAM, &error);
    if (!c) return -1000;
    c->encode();
    if (!Connection::writeHeader(*c, RouteFlag::make(ZQ_ROUTE_STARTER, ZQ_ROUTE_STARTD, number),
                                 Machine::kProtocolVersion) ||
        !body(*c) || !c->endofrecord(1))
        return -1000;
    int answer = -1000;
    c->decode();
    if (!c->skiprecord() || !c->route(answer)) return -1000;
    return answer;
}

int sendStatus(const std::string &comm, Step *step) {
    auto memory = NetRecordStream::overMemory();
    memory->encode();
    memory->transactionCode =
        static_cast<int>(RouteFlag::make(ZQ_ROUTE_STARTER, ZQ_ROUTE_STARTD, 63));
    Element *element = step;
    if (!memory->route(element) || !memory->endofrecord(1)) return -1000;
    std::vector<char> buffer = memory->buffer();
    string id = step->id();
    return askDaemon(comm, 63,
                     [&](ConnectionStream &c) { return c.route(id) && c.routeBytes(buffer); });
}

void setUtime(Rusage &usage, long seconds) {
    usage.ru.ru_utime.tv_sec = seconds;
    usage.ru.ru_utime.tv_usec = 0;
}
}  // namespace

int runScript(const std::string &events, const std::string &comm, const std::string &stepId,
              const std::string &script) {
    if (pipe2(wakeFds, O_CLOEXEC) != 0) return 3;
    signal(SIGTERM, onTerm);
    int listener = listenOn(StarterSockets::transactionPath(comm.c_str(), getpid()));
    if (listener >= 0)
        std::thread([listener, events, stepId] {
            for (;;) {
                int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) std::thread(serve, fd, events, stepId).detach();
            }
        }).detach();
    // The starter's own log, which the daemon merges into the starter log.
    if (const char *log = std::getenv("TARV_STARTER_STANDIN_LOG"))
        std::ofstream(std::string(log) + "." + std::to_string(getpid()))
            << "starter " << getpid() << " ran step " << stepId << "\n";
    Job *job = nullptr;
    Machine::RegisterUnknownMachines known;
    std::string fetched = fetchJob(comm, stepId, &job);
    fetchedJob = job;
    standin::record(events, fetched);
    JobStep::Cursor cursor = nullptr;
    Step *step = job ? job->getFirstJobStep(cursor) : nullptr;
    const char *execute = std::getenv("TARV_STARTER_STANDIN_EXECUTE");
    StatusFile file(string(execute ? execute : "/nonexistent"), string(stepId.c_str()));
    // The starter's checkpoint records, none in progress, in one rewrite
    // as the starter makes them.
    file.saveTogether([&] {
        for (int item = 19; item <= 22; ++item) file.saveInt(item, 0);
    });
    long jobSeconds = 0, starterSeconds = 0;
    std::ifstream in(script);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string order;
        long a = 0, b = 0;
        words >> order >> a >> b;
        if (order == "state") {
            Status *s = step ? localStatus(step) : nullptr;
            if (!s) {
                standin::record(events, "status " + stepId + " no step");
                continue;
            }
            s->state(static_cast<int>(a));
            setUtime(s->jobUsage(), jobSeconds);
            setUtime(s->starterUsage(), starterSeconds);
            // The state and its usage reach the file together, before the
            // report that the daemon may check against it.
            file.saveTogether([&] {
                s->saveStatus(file);
                file.saveBytes(2, &s->jobUsage().ru, sizeof s->jobUsage().ru);
                file.saveBytes(3, &s->starterUsage().ru, sizeof s->starterUsage().ru);
            });
            // An unacknowledged report is sent again.
            int ack = -1000;
            for (int tries = 0; tries < 5 && ack == -1000; ++tries) ack = sendStatus(comm, step);
            standin::record(events, "status " + stepId + " " + std::to_string(a) + " ack " +
                                        std::to_string(ack));
        } else if (order == "garbage" || order == "misnamed") {
            // A report whose buffer does not decode, or names another step.
            std::vector<char> buffer(64, '\x7f');
            if (order == "misnamed" && step) {
                string own = step->id();
                step->setId(string("elsewhere.1.0"));
                auto memory = NetRecordStream::overMemory();
                memory->encode();
                Element *element = step;
                if (memory->route(element) && memory->endofrecord(1)) buffer = memory->buffer();
                step->setId(own);
            }
            string id(stepId.c_str());
            int ack = askDaemon(
                comm, 63, [&](ConnectionStream &c) { return c.route(id) && c.routeBytes(buffer); });
            standin::record(events, order + " " + stepId + " ack " + std::to_string(ack));
        } else if (order == "sendjob-misnamed") {
            sendJobMisnamed = true;
            standin::record(events, order + " " + stepId);
        } else if (order == "reports") {
            // N running-state reports in turn 3 and 4, each forwarded; only
            // the failures are recorded, then the count.
            Status *s = step ? localStatus(step) : nullptr;
            int failures = 0;
            for (long i = 0; s && i < a; ++i) {
                s->state(i % 2 ? Status::STATUS_RUNNING : Status::STATUS_STARTED);
                if (sendStatus(comm, step) != 1) ++failures;
            }
            standin::record(events, "reports " + stepId + " " + std::to_string(a) + " failed " +
                                        std::to_string(failures));
        } else if (order == "usage") {
            jobSeconds = a;
            starterSeconds = b;
        } else if (order == "tasks") {
            string id(stepId.c_str());
            int ack = askDaemon(comm, 117, [&](ConnectionStream &c) { return c.route(id); });
            standin::record(events, "tasks " + stepId + " ack " + std::to_string(ack));
        } else if (order == "until") {
            std::string path = line.substr(line.find("until") + 5);
            path.erase(0, path.find_first_not_of(' '));
            while (access(path.c_str(), F_OK) != 0) usleep(10000);
            standin::record(events, "until " + stepId);
        } else if (order == "wait") {
            char why = 0;
            if (read(wakeFds[0], &why, 1) != 1) why = '?';
            standin::record(events, std::string("woken ") + (why == 'T' ? "SIGTERM" : "complete"));
        } else if (order == "child") {
            // A process of the step that outlives its starter; placed in
            // the starter's freezer group when tracking is on.
            pid_t child = fork();
            if (child == 0) {
                for (;;) pause();
            }
            std::string noted = "child " + std::to_string(child);
            if (const char *freezer = std::getenv("TARV_STARTER_STANDIN_FREEZER")) {
                std::string tasks = std::string(freezer) + "/Tarv/" + std::to_string(getppid()) +
                                    "/" + std::to_string(getpid()) + "/tasks";
                std::ofstream out(tasks, std::ios::app);
                out << child << "\n";
                out.flush();
                if (!out) noted += " untracked";
            }
            standin::record(events, noted);
        } else if (order == "orphan") {
            int ends[2];
            if (pipe(ends) != 0) continue;
            pid_t middle = fork();
            if (middle == 0) {
                pid_t orphan = fork();
                if (orphan == 0) {
                    for (;;) pause();
                }
                if (write(ends[1], &orphan, sizeof orphan) != sizeof orphan) _exit(1);
                _exit(0);
            }
            close(ends[1]);
            pid_t orphan = -1;
            if (read(ends[0], &orphan, sizeof orphan) != sizeof orphan) orphan = -1;
            close(ends[0]);
            waitpid(middle, nullptr, 0);
            standin::record(events, "orphan " + std::to_string(orphan));
        } else if (order == "burn") {
            pid_t child = fork();
            if (child == 0) {
                for (;;) asm volatile("" ::: "memory");
            }
            standin::record(events, "burn " + std::to_string(child));
        } else if (order == "exit") {
            standin::record(events, "exit " + std::to_string(a));
            std::_Exit(static_cast<int>(a));
        } else if (order == "signal") {
            standin::record(events, "signal " + std::to_string(a));
            signal(static_cast<int>(a), SIG_DFL);
            raise(static_cast<int>(a));
        }
    }
    return 0;
}
