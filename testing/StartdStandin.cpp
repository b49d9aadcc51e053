/*
 * Plays the execution daemon for a starter process, so a test can hand it a job and see what it
 * reports. buildStarterJob makes the job, offer stores it under its step id, and startStarter runs
 * the program, which then calls back over the listening sockets. Each listener has an accept
 * thread, and each connection gets a detached thread in serve, which answers by transaction
 * number. lock_ guards the offered jobs, events, statuses and hold state, and changed_ wakes the
 * waiting calls. A job must be offered before the starter asks for it, or the answer is that there
 * is none.
 */
#include "testing/StartdStandin.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "runtime/model/Job.h"
#include "runtime/model/Machine.h"
#include "runtime/model/Node.h"
#include "runtime/model/Status.h"
#include "runtime/model/Step.h"
#include "runtime/model/Task.h"
#include "runtime/net/Connection.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/net/Socket.h"
#include "runtime/net/StarterSockets.h"
#include "runtime/net/Transport.h"
#include "runtime/security/Credential.h"
#include "runtime/store/FileDesc.h"
#include "runtime/store/NetFile.h"
#include "runtime/stream/ZqStream.h"

namespace standin {

// Host, job number and step number joined by dots: number 7 on host h gives "h.7.0".
// buildStarterJob gives its step this id, and offer uses the step's id as the key for lookups.
std::string starterStepId(const StarterStepShape &shape) {
    return std::string(Socket::localHostName().c_str()) + "." + std::to_string(shape.number) + ".0";
}

// Builds the smallest complete job: one step with one node, one master task and one instance,
// placed on this host. The caller holds the returned job until it passes it to offer.
Job *buildStarterJob(const StarterStepShape &shape) {
    string host = Socket::localHostName();
    Job *job = Job::createNew("starter standin job");
    job->setScheddHost(host);
    job->setNumber(shape.number);
    job->setId(host + string::format(".%d", shape.number));
    job->setName(string::format("standin.%d", shape.number));
    job->setSubmitHost(host);
    job->setSubmitTime(static_cast<int64_t>(time(nullptr)));
    auto *cred = new Credential;
    // When getCredentials does not return 0, the user name is inserted by hand, so the credential
    // still names the user. The flags are set afterwards so that those of the shape stand.
    if (cred->getCredentials(string(shape.user.c_str())) != 0)
        cred->insert(ZQ_CredentialUserName, Element::allocate_string(string(shape.user.c_str())));
    cred->setFlags(shape.credentialFlags);
    job->credential(*cred);
    Step *step = Step::createStep();
    step->setNumber(0);
    step->setId(string(starterStepId(shape).c_str()));
    step->setJobType(shape.jobType);
    StepVars &v = step->stepVars();
    v.className = "No_Class";
    v.iwd = shape.iwd.c_str();
    v.input = shape.input.c_str();
    v.output = shape.output.c_str();
    v.error = shape.error.c_str();
    v.shell = shape.shell.c_str();
    v.umask = shape.umask.c_str();
    v.notification = shape.notification;
    for (const std::string &e : shape.environment) v.environment.push_back(e.c_str());
    for (const auto &l : shape.limits) v.setLimit(l.resource, l.hard, l.soft);
    auto *node = new Node;
    auto *task = new Task;
    task->type = Task::MASTER;
    task->executable = shape.executable.c_str();
    for (const std::string &a : shape.arguments) task->arguments.push_back(a.c_str());
    auto *instance = new TaskInstance;
    task->instances.append(instance);
    node->tasks.append(task);
    step->nodes().append(node);
    Step::MachineStatusList::cursor_t c = nullptr;
    // A host already known is reused, and added only when the lookup finds nothing.
    ZqMachine *here = Machine::find_machine(host, 0);
    if (!here) here = Machine::add_machine(host);
    auto *link = step->machineList().insert_last(here, c);
    if (link && link->elem && link->elem->attribute) link->elem->attribute->state(1);
    job->addStep(step);
    return job;
}

StartdStandin::StartdStandin(const std::string &starter, const std::string &checkpriv,
                             const std::string &prefix, const std::string &base) {
    std::string pattern = base + "/" + prefix + "-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) return;
    dir_ = name.data();
    // The modes differ on purpose: the socket directory is private, while execute is open to every
    // user with the sticky bit. The latter needs chmod, because the umask would take write bits
    // from mkdir's mode. The links give launchStarter a fixed path whatever program the test
    // passes.
    bool made = chmod(dir_.c_str(), 0755) == 0 && mkdir(comm().c_str(), 0755) == 0 &&
                mkdir(StarterSockets::directory(string(comm().c_str())).c_str(), 0700) == 0 &&
                mkdir(execute().c_str(), 0755) == 0 && chmod(execute().c_str(), 01777) == 0 &&
                mkdir(bin().c_str(), 0755) == 0 && mkdir((dir_ + "/log").c_str(), 0755) == 0 &&
                symlink(starter.c_str(), (bin() + "/Tarv_starter").c_str()) == 0 &&
                symlink(checkpriv.c_str(), (bin() + "/zqcheckpriv").c_str()) == 0;
    std::ofstream(dir_ + "/Tarv.cfg") << "TarvConfig = Tarv_config\n";
    std::ofstream(dir_ + "/Tarv_admin") << "localhost: type = machine\n    alias = $(HOST)\n"
                                        << "No_Class: type = class\n";
    std::ofstream(dir_ + "/mail.sh") << "#!/bin/sh\ncat >> '" << dir_ << "/mail.out'\n";
    made = made && chmod((dir_ + "/mail.sh").c_str(), 0755) == 0;
    configure();
    // The socket file lies in the directory created above, so listening has to come after the
    // mkdir chain.
    string path = StarterSockets::startdPath(string(comm().c_str()));
    unixFd_ = Socket::listenUnix(path.c_str(), SOCK_STREAM, 0600);
    tcpFd_ = port_.port() > 0 ? Socket::listenInet("127.0.0.1", port_.port(), SOCK_STREAM) : -1;
    scheddFd_ =
        scheddPort_.port() > 0 ? Socket::listenInet("", scheddPort_.port(), SOCK_STREAM) : -1;
    // Each listener that opened gets its thread even if another failed; ready_ then tells the test
    // that the set is incomplete.
    if (scheddFd_ >= 0) accepters_.emplace_back(&StartdStandin::acceptLoop, this, scheddFd_);
    if (unixFd_ >= 0) accepters_.emplace_back(&StartdStandin::acceptLoop, this, unixFd_);
    if (tcpFd_ >= 0) accepters_.emplace_back(&StartdStandin::acceptLoop, this, tcpFd_);
    ready_ = made && unixFd_ >= 0 && tcpFd_ >= 0 && scheddFd_ >= 0;
}

StartdStandin::~StartdStandin() {
    // A connection thread may be waiting on a held status; this lets it go on and end.
    releaseStatus();
    if (starterPid_ > 0 && !reaped_) {
        ::kill(starterPid_, SIGKILL);
        // Collects the killed process so that no zombie stays behind, waiting at most 20 seconds.
        exitCode(20000);
    }
    // shutdown makes a blocked accept4 fail, which ends its loop. The descriptors are closed only
    // after the joins, since a number closed earlier could be reused while a loop still accepts on
    // it.
    for (int *fd : {&unixFd_, &tcpFd_, &scheddFd_})
        if (*fd >= 0) ::shutdown(*fd, SHUT_RDWR);
    for (std::thread &t : accepters_) t.join();
    for (int fd : {unixFd_, tcpFd_, scheddFd_})
        if (fd >= 0) ::close(fd);
    // Gives back the references that offer took over.
    for (auto &o : offered_) o.second->rel_ref("standin offer");
    if (!dir_.empty() && !std::getenv("TARVEX_KEEP_SITE"))
        (void)!system(("rm -rf '" + dir_ + "'").c_str());
}

void StartdStandin::configure(const std::string &extra) {
    // The file is written anew each time. setAdministrator calls this without extra, so lines
    // passed earlier are gone after it and have to be given again.
    std::ofstream(dir_ + "/Tarv_config")
        << "COMM = " << comm() << "\nEXECUTE = " << execute() << "\nSTARTER = " << bin()
        << "/Tarv_starter\nSTARTER_LOG = " << logBase() << "\nSTARTER_DEBUG = D_ALWAYS\n"
        << "STARTD_STREAM_PORT = " << port_.port()
        << "\nSCHEDD_STREAM_PORT = " << scheddPort_.port() << "\nTARV_ADMIN = " << admin_ << "\n"
        << "ADMIN_FILE = " << dir_ << "/Tarv_admin\nMAIL_PROGRAM = " << dir_ << "/mail.sh\n"
        << "MACHINE_AUTHENTICATION_OFF = true\n"
        << extra;
}

// An unknown user changes nothing and returns false. Otherwise the socket directory, the socket
// and the log directory go to that user, and the configuration is rewritten even if a chown fails;
// the result tells whether all three succeeded.
bool StartdStandin::setAdministrator(const std::string &user) {
    passwd *pw = getpwnam(user.c_str());
    if (!pw) return false;
    admin_ = user;
    string comm = this->comm().c_str();
    bool owned = chown(StarterSockets::directory(comm).c_str(), pw->pw_uid, pw->pw_gid) == 0 &&
                 chown(StarterSockets::startdPath(comm).c_str(), pw->pw_uid, pw->pw_gid) == 0 &&
                 chown((dir_ + "/log").c_str(), pw->pw_uid, pw->pw_gid) == 0;
    configure();
    return owned;
}

void StartdStandin::closeUnixListener() {
    // This ends the accept thread, but unixFd_ stays open for the destructor to close after the
    // join. Removing the path makes new connects fail, while connections already accepted carry
    // on.
    if (unixFd_ >= 0) ::shutdown(unixFd_, SHUT_RDWR);
    unlink(StarterSockets::startdPath(string(comm().c_str())).c_str());
}

// Takes over the caller's reference. A second job with the same step id replaces the first and
// releases it; a thread still sending the old one holds its own reference from offeredJob. A job
// without a step is stored under an empty id.
void StartdStandin::offer(Job *job) {
    JobStep::Cursor c;
    Step *step = job->getFirstJobStep(c);
    std::string id = step ? step->id().c_str() : "";
    std::lock_guard<std::mutex> guard(lock_);
    Job *&slot = offered_[id];
    if (slot) slot->rel_ref("standin offer");
    slot = job;
}

// Arms a hold for one report: the next status with this state is logged as "held status N" and
// gets no answer. It must be set before that report arrives.
void StartdStandin::holdStatus(int state) {
    std::lock_guard<std::mutex> guard(lock_);
    heldState_ = state;
    released_ = false;
}

void StartdStandin::releaseStatus() {
    std::lock_guard<std::mutex> guard(lock_);
    released_ = true;
    changed_.notify_all();
}

void StartdStandin::acceptLoop(int listenFd) {
    for (;;) {
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // These two errors concern a single attempt, so the loop goes on. Any other error,
            // such as the one after shutdown, ends it.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        // A thread per connection keeps a held status from blocking the starter's other
        // transactions.
        std::thread(&StartdStandin::serve, this, fd).detach();
    }
}

// Takes lock_ itself, and the mutex is not recursive, so it must not be called with the lock held.
// The hold branch in serve adds its event directly for that reason.
void StartdStandin::record(const std::string &event) {
    std::lock_guard<std::mutex> guard(lock_);
    events_.push_back(event);
    changed_.notify_all();
}

Job *StartdStandin::offeredJob(const std::string &stepId) {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = offered_.find(stepId);
    if (found == offered_.end()) return nullptr;
    // The reference is taken under the lock, so an offer that replaces the job at this moment
    // cannot free it. The caller releases it with the same label.
    found->second->get_ref("standin send");
    return found->second;
}

// Handles the transactions of one connection one after another until no further header can be read
// or a step of the exchange fails.
void StartdStandin::serve(int fd) {
    Socket::setTimeouts(fd, 10000, 10000);
    ConnectionStream c(std::make_unique<SocketTransport>(fd));
    uint32_t word = 0;
    int version = 0;
    while (Connection::readHeader(c, word, version)) {
        int number = RouteFlag::number(word);
        string id;
        int one = 1;
        switch (number) {
            case 129: {
                int pid = 0;
                if (!c.route(pid)) return;
                record("available " + std::to_string(pid));
                break;
            }
            case 88: {
                // The answer is a flag record, followed by the job only when the flag is 1, and
                // then the starter's acknowledgement is read. The value of ack is not examined,
                // only that it came. Without a job, flag 0 is the complete answer: the event
                // carries no "failed" and the connection stays open.
                if (!c.route(id)) return;
                Job *job = offeredJob(id.c_str());
                int flag = job ? 1 : 0;
                c.encode();
                bool ok = c.route(flag) && c.endofrecord(1);
                if (ok && job) {
                    Element *element = job;
                    ok = c.route(element) && c.endofrecord(1);
                    int ack = 0;
                    c.decode();
                    ok = ok && c.skiprecord() && c.route(ack);
                }
                if (job) job->rel_ref("standin send");
                record(std::string("sendjobstep ") + id.c_str() + (ok ? "" : " failed"));
                if (!ok) return;
                break;
            }
            case 63: {
                // The step travels as a block of bytes inside the record, so it is decoded by a
                // second stream over memory. If that decoding fails, the report is still kept,
                // with its initial state.
                std::vector<char> bytes;
                if (!c.route(id) || !c.routeBytes(bytes)) return;
                StatusReport report;
                report.at = std::chrono::steady_clock::now();
                report.stepId = id.c_str();
                auto memory = NetRecordStream::overMemory(bytes);
                memory->decode();
                memory->skiprecord();
                Step *step = Step::createStep();
                step->get_ref("standin status");
                Element *element = step;
                if (memory->route(element)) {
                    string host = Socket::localHostName();
                    // With several machines the last one sets state, completion code and usage,
                    // while messages are gathered from each.
                    for (auto *l = step->machineList().associations.firstLink(); l; l = l->next) {
                        if (!l->elem || !l->elem->attribute) continue;
                        Status *s = l->elem->attribute;
                        report.state = s->state();
                        report.completionCode = s->completionCode();
                        report.jobUsage = s->jobUsage();
                        report.starterUsage = s->starterUsage();
                        UiList<string>::cursor_t mc = nullptr;
                        while (string *m = const_cast<UiList<string> &>(s->messages()).next(mc))
                            report.messages.push_back(m->c_str());
                    }
                }
                step->rel_ref("standin status");
                {
                    std::unique_lock<std::mutex> guard(lock_);
                    // The hold test and the push share one lock, so a report is either held or
                    // stored. Setting heldState_ to -1 lets later reports of the same state
                    // through. A held report never enters statuses_, and after the release the
                    // connection ends unanswered.
                    if (report.state == heldState_) {
                        heldState_ = -1;
                        events_.push_back("held status " + std::to_string(report.state));
                        changed_.notify_all();
                        changed_.wait(guard, [this] { return released_; });
                        return;
                    }
                    statuses_.push_back(report);
                }
                // The report is stored before its event, so a test that waited for "status N"
                // finds it in statuses(). The event also precedes the answer, so it is there by
                // the time the starter continues.
                record("status " + std::to_string(report.state));
                c.encode();
                if (!c.route(one) || !c.endofrecord(1)) return;
                break;
            }
            case 117:
                if (!c.route(id)) return;
                record(std::string("terminated ") + id.c_str());
                c.encode();
                if (!c.route(one) || !c.endofrecord(1)) return;
                break;
            case 59: {
                if (!c.route(id)) return;
                // The task belongs to the job, so the job's reference is kept until the file has
                // been sent. A missing job, step, task or file gives a found flag of 0 and no
                // file.
                Job *job = offeredJob(id.c_str());
                JobStep::Cursor jc;
                Step *step = job ? job->getFirstJobStep(jc) : nullptr;
                Task *task = step ? step->masterTask() : nullptr;
                std::unique_ptr<FileDesc> file =
                    task ? FileDesc::open(task->executable.c_str(), O_RDONLY) : nullptr;
                int found = file ? 1 : 0;
                bool ok;
                c.encode();
                ok = c.route(found) && c.endofrecord(1);
                if (ok && file) {
                    NetFile transfer(task->executable, *file, c);
                    ok = transfer.sendFile() >= 0 && c.endofrecord(1);
                }
                if (job) job->rel_ref("standin send");
                record(std::string("executable ") + id.c_str());
                if (!ok) return;
                break;
            }
            case 81: {
                if (!c.route(id)) return;
                Job *job = offeredJob(id.c_str());
                // There is no flag record here: without a job or credential nothing is sent and
                // the connection ends, though the event is still recorded.
                Element *credential = job ? job->credential() : nullptr;
                c.encode();
                bool ok = credential && c.route(credential) && c.endofrecord(1);
                if (job) job->rel_ref("standin send");
                record(std::string("credentials ") + id.c_str());
                if (!ok) return;
                break;
            }
            default:
                // The layout of an unknown transaction's body is not known, so the next header
                // could not be found and the connection is given up.
                record("unknown " + std::to_string(number));
                return;
        }
    }
}

pid_t StartdStandin::startStarter(const std::vector<std::string> &args) {
    // Remembers the process for exitCode, signalStarter, starterLog and the destructor. One
    // started through launchStarter alone is not tracked, and its caller has to wait for it.
    pid_t pid = launchStarter(args);
    if (pid <= 0) return -1;
    starterPid_ = pid;
    reaped_ = false;
    return pid;
}

pid_t StartdStandin::launchStarter(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"Tarv_starter"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The environment is built from nothing, so the test's own variables do not reach the starter,
    // apart from TARV_CATALOG when it is set.
    std::vector<std::string> env = {"TARV_CONFIG=" + dir_ + "/Tarv.cfg",
                                    "TARV_LOG_DUMP_DIR=" + dir_, "PATH=/usr/bin:/bin"};
    if (const char *catalog = std::getenv("TARV_CATALOG"))
        env.push_back(std::string("TARV_CATALOG=") + catalog);
    std::vector<char *> av, ev;
    // The pointers refer to the strings' own buffers, so argv and env must be complete by now;
    // growing either later could move them. posix_spawn needs a null pointer at the end of each
    // array.
    for (std::string &a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (std::string &e : env) ev.push_back(e.data());
    ev.push_back(nullptr);
    std::string path = bin() + "/Tarv_starter";
    // Reaped here (waitpid), not through the test process's own reaper.
    pid_t pid = -1;
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, av.data(), ev.data()) != 0) return -1;
    return pid;
}

// Returns -1 when there is no starter, the wait fails or time runs out; after a timeout it can be
// called again. Once reaped, the stored status answers later calls. An exit with 3 gives 3, and an
// end by signal 9 gives 128 + 9 = 137.
int StartdStandin::exitCode(long timeoutMs) {
    if (starterPid_ <= 0) return -1;
    if (!reaped_) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            // WNOHANG with a short sleep keeps the deadline, which a blocking waitpid could not.
            pid_t got = waitpid(starterPid_, &status_, WNOHANG);
            if (got == starterPid_) break;
            if (got < 0 || std::chrono::steady_clock::now() >= until) return -1;
            usleep(500);
        }
        reaped_ = true;
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
}

int StartdStandin::signalStarter(int sig) {
    return starterPid_ > 0 ? ::kill(starterPid_, sig) : -1;
}

std::string StartdStandin::starterLog() const {
    // The log name ends in the process id, so this reads the log of the latest startStarter. A
    // missing file gives an empty string.
    std::ifstream in(logBase() + "." + std::to_string(starterPid_));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::unique_ptr<ConnectionStream> StartdStandin::connectStarter(pid_t starter) {
    // The socket path is derived from the starter's process id, so that process must already be
    // listening there.
    string path = StarterSockets::transactionPath(string(comm().c_str()), starter);
    int error = 0;
    return Connection::openUnix(path.c_str(), SOCK_STREAM, &error);
}

// Pushes a job to a starter, the reverse of transaction 88 where the starter asks for it. -1000
// stands for a failed connection, send or read, and any other value is the starter's own answer.
int StartdStandin::sendJobStep(pid_t starter, Job *job) {
    auto c = connectStarter(starter);
    if (!c) return -1000;
    Element *element = job;
    int ack = -1000;
    if (!Connection::writeHeader(*c, RouteFlag::make(ZQ_ROUTE_STARTD, ZQ_ROUTE_STARTER, 128),
                                 210) ||
        !c->route(element) || !c->endofrecord(1))
        return -1000;
    c->decode();
    if (!c->route(ack)) return -1000;
    return ack;
}

std::vector<StatusReport> StartdStandin::statuses() {
    std::lock_guard<std::mutex> guard(lock_);
    return statuses_;
}

std::vector<int> StartdStandin::states() {
    std::vector<int> out;
    // statuses() locks and returns a copy, so no lock may be held here.
    for (const StatusReport &r : statuses()) out.push_back(r.state);
    return out;
}

std::vector<std::string> StartdStandin::events() {
    std::lock_guard<std::mutex> guard(lock_);
    return events_;
}

int StartdStandin::count(const std::string &event) {
    std::lock_guard<std::mutex> guard(lock_);
    int n = 0;
    // The whole event has to match: "status 4" does not count "held status 4".
    for (const std::string &e : events_)
        if (e == event) ++n;
    return n;
}

bool StartdStandin::waitFor(const std::string &event, int n, long timeoutMs) {
    std::unique_lock<std::mutex> guard(lock_);
    // Events recorded before the call count too, so a fast starter is not missed. With n = 2 and
    // one match present, it waits for one more and returns false if none comes in time.
    return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
        int seen = 0;
        for (const std::string &e : events_)
            if (e == event) ++seen;
        return seen >= n;
    });
}

}  // namespace standin
