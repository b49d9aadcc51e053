/*
 * Brings the starter process up, obtains its job and hands that job to the manager that fits the
 * step type. initialize stores the options, config reads the configuration and checks those
 * options, and startThreads opens the sockets and queues, then either fetches the step named with
 * -s or announces itself as available; in the second case the job comes in through assignJob. Both
 * ways end in processJob, after which the manager owns the job and job_ is null. Transactions to
 * the two daemons run on the single dispatcher thread, and their outcome is left in returnCode_.
 */
#include "starter/Starter.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/base/Catalog.h"
#include "runtime/base/Log.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/mail/LocalMailer.h"
#include "runtime/model/Job.h"
#include "runtime/model/Machine.h"
#include "runtime/model/Step.h"
#include "runtime/net/CommandTable.h"
#include "runtime/net/Socket.h"
#include "runtime/net/StarterSockets.h"
#include "runtime/process/SingleThread.h"
#include "runtime/security/Administrator.h"
#include "runtime/security/EffectiveUser.h"
#include "runtime/security/MachineAuth.h"
#include "runtime/store/StatusFile.h"
#include "starter/JobMgr.h"
#include "starter/MpichMgr.h"
#include "starter/ParallelMgr.h"
#include "starter/SerialMgr.h"
#include "starter/StarterCommands.h"
#include "starter/StarterConfig.h"
#include "starter/StarterOutbound.h"

Starter *Starter::theStarter = nullptr;
// Log lines use this text until processJob points it at the short step id.
const char *Starter::step_id = "<Uninitialized Job>";

namespace {
// The core-dump handler works from texts made before any signal.
char coreLogPath[4096];
char coreDir[4096];
uid_t coreAdminUid = 0;
gid_t coreAdminGid = 0;

// Failed writes are ignored, as the crash handler has nowhere to report them, and a negative
// descriptor makes the call do nothing.
void writeText(int fd, const char *text) {
    if (fd >= 0) (void)!::write(fd, text, strlen(text));
}

void coredump_handler(int sig) {
    // Opened without O_CREAT, so a missing log is not made anew, and O_NOFOLLOW refuses a link. An
    // empty path means the log name was never copied.
    int fd = coreLogPath[0] ? ::open(coreLogPath, O_WRONLY | O_APPEND | O_NOFOLLOW) : -1;
    if (fd >= 0) {
        // One write, so a line another process appends meanwhile (a task's
        // child before its exec) cannot land inside this one.
        static const char head[] = "SIGNAL ";
        static const char tail[] = " .. performing coredump to /tmp.\n";
        char line[sizeof head + 8 + sizeof tail];
        size_t at = 0;
        memcpy(line, head, sizeof head - 1);
        at += sizeof head - 1;
        char rev[8];
        int n = 0;
        // The digits are built by hand because printf is not safe to use in a signal handler. They
        // come out last digit first, so rev is read backwards: 11 is stored as two characters, 6
        // as one. At most four digits fit the room reserved in line.
        int v = sig % 10000;
        do {
            rev[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v && n < 4);
        while (n > 0) line[at++] = rev[--n];
        // sizeof includes the final zero byte, which writeText needs to find the length.
        memcpy(line + at, tail, sizeof tail);
        writeText(fd, line);
    }
    (void)!setreuid(0, 0);
    (void)!seteuid(coreAdminUid);
    (void)!setegid(coreAdminGid);
    // Lifts the core size limit for the dump. If the call is refused, the handler carries on with
    // the old limit.
    struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_CORE, &unlimited);
    if (chdir("/tmp") != 0) writeText(fd, "Unable to chdir to /tmp.\n");
    // With the default action back in place, the signal raised at the end kills the process and
    // produces the core. That signal is blocked while its handler runs, so it takes effect when
    // the handler returns.
    signal(sig, SIG_DFL);
    // Tried after /tmp, so if this directory cannot be entered the core still has a place to go.
    if (coreDir[0] && chdir(coreDir) != 0)
        writeText(fd, "Unable to chdir to coredir, defaulting to /tmp.\n");
    if (fd >= 0) ::close(fd);
    raise(sig);
}

// Cuts a text that is too long and ends it with a zero byte, so the crash handler can rely on
// these buffers.
void copyText(char *to, size_t size, const string &from) {
    snprintf(to, size, "%s", from.c_str());
}
}  // namespace

void OrphanTimerEvent::post_ready() {
    owner_->check_orphan();
}

// Publishes the object through theStarter, which the job managers use to reach the sockets and
// queues.
Starter::Starter(int kind) : ZqSingleNetProcess(kind) {
    theStarter = this;
    childListen_.peerRule = LocalPeerRule::Privileged;
}

Starter::~Starter() {
    delete jobMgr_;
    // job_ is still set here only if no manager took the job over; otherwise the reference belongs
    // to the manager deleted above.
    if (job_) job_->rel_ref("Starter job");
    orphanTimer_.cancel();
    if (startdUnixQueue_) startdUnixQueue_->rel_ref("Starter");
    if (startdTcpQueue_) startdTcpQueue_->rel_ref("Starter");
    if (theStarter == this) theStarter = nullptr;
}

void Starter::usage() {
    dprintfx(D::ALWAYS, "Usage: %s [-p int] [-v] [-c <directory>]\n", programName());
}

int Starter::initialize(int argc, char **argv) {
    // Recorded before anything else, since check_orphan detects the loss of the parent by
    // comparing with this value.
    parentAtStart_ = getppid();
    setsid();
    // Nothing the starter creates is for other users.
    umask(077);
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (!a || a[0] != '-') continue;
        // An option is a dash and one letter, its value a separate word: "-p 5" is accepted, "-p5"
        // prints the usage and exits with 5. Words without a dash are skipped.
        if (strlen(a) != 2) {
            usage();
            std::exit(5);
        }
        // Takes the next word as the value whatever it looks like, and moves i past it. An option
        // at the end of the line leaves given false and out unchanged.
        auto value = [&](string &out, bool &given) {
            if (i + 1 < argc) {
                out = argv[++i];
                given = true;
            }
        };
        bool ignored = false;
        switch (a[1]) {
            case 'p':
                value(protocolVersion_, protocolGiven_);
                break;
            case 'c':
                value(commOption_, commGiven_);
                break;
            case 's': {
                string id;
                bool given = false;
                value(id, given);
                if (given) stepId_ = id;
                break;
            }
            case 'r':
                recovery_ = 1;
                break;
            case 'C': {
                string dir;
                value(dir, ignored);
                // Kept in a fixed buffer because the crash handler must not allocate memory.
                copyText(coreDir, sizeof coreDir, dir);
                break;
            }
            case 'v': {
                struct utsname u;
                const char *os = uname(&u) == 0 ? u.release : "unknown";
                printf("%-16s %s  %s  %s  %s  %d\n", programName(), "1.0.0", "0", __DATE__, os,
                       210);
                fflush(stdout);
                std::exit(1);
            }
            default:
                usage();
                std::exit(5);
        }
    }
    // The table is set up before the starter's own commands are entered in it.
    CommandTable::instance().init();
    registerStarterCommands(CommandTable::instance());
    return 0;
}

void Starter::init_params() {
    // The configuration has to be read first: the administrator names, the user ids derived from
    // them, the log and the mail program all come from it or depend on it.
    readConfiguration("void Starter::init_params()");
    string admins;
    for (const string &name : StarterConfig::list(Kw::TARV_ADMIN)) admins += name + " ";
    setAdministrator(admins);
    init_userid();
    init_printer(1);
    // The steps this starter receives name this machine by its host name.
    string host = Socket::localHostName();
    // Looked up before it is added, so the machine is not entered twice.
    if (!Machine::find_machine(host, 0)) Machine::add_machine(host);
    LocalMailer::setMailProgram(StarterConfig::text(Kw::MAIL_PROGRAM));
}

void Starter::init_userid() {
    // The group is changed first, while the process may still have the privilege for it; after the
    // user switch it could fail. An id of -1 means none is known and is left alone. Failures are
    // logged and startup continues.
    if (ZelkorGid != static_cast<gid_t>(-1) && setegid(ZelkorGid) != 0)
        dprintfx(D::ALWAYS, 28, 72,
                 "%1$s: 7628-442 Attention: Cannot set groupid to %2$d(%3$s). Attempting to "
                 "continue...\n",
                 myName(), static_cast<int>(ZelkorGid), ZelkorGidName.c_str());
    if (ZelkorUid != static_cast<uid_t>(-1) && ZelkorUid != geteuid() &&
        EffectiveUser::setEuid(ZelkorUid) != 0)
        dprintfx(D::ALWAYS, 28, 71,
                 "%1$s: 7628-441 Attention: Cannot set userid to %2$d(%3$s). Attempting to "
                 "continue...\n",
                 myName(), static_cast<int>(ZelkorUid), ZelkorUidName.c_str());
}

void Starter::init_printer(int level) {
    // Descriptor 2 goes nowhere: the children must not inherit the
    // daemon's standard error.
    int fd = ::open("/dev/null", O_RDWR);
    // If descriptor 2 was closed, open may return 2 itself; it is then already in place and must
    // not be closed.
    if (fd >= 0 && fd != 2) {
        dup2(fd, 2);
        ::close(fd);
    }
    ZqSingleNetProcess::init_printer(level);
    // Copied after the log has been set up, so that the crash handler has its name without calling
    // into the logger.
    copyText(coreLogPath, sizeof coreLogPath, logFileName());
}

void Starter::form_logfilename(string &name) {
    // The name is made once and kept, so that removeLogFile later unlinks the same file. With
    // "/log/StarterLog" and pid 4321 it is "/log/StarterLog.4321"; an unset keyword gives an empty
    // name with no pid added.
    if (logFileName_.empty()) {
        string configured = StarterConfig::text(Kw::STARTER_LOG);
        logFileName_ = configured.empty()
                           ? configured
                           : configured + string::format(".%d", static_cast<int>(getpid()));
    }
    name = logFileName_;
}

uint64_t Starter::get_debugflags() {
    ZqCluster *c = StarterConfig::cluster();
    // Without a cluster configuration the flag value is 1.
    return c ? c->debugFlags(Kw::STARTER_DEBUG) : 1;
}
long Starter::get_max_log_size() {
    return static_cast<long>(StarterConfig::number(Kw::MAX_STARTER_LOG, 0));
}
int Starter::get_max_logbuffer_size() {
    return static_cast<int>(StarterConfig::number(Kw::STARTER_LOG_BUFFER, 0));
}
int Starter::get_trunc_on_open() {
    return static_cast<int>(StarterConfig::number(Kw::STARTER_TRUNC_LOG_ON_OPEN, 0));
}

string Starter::configuredComm() {
    return StarterConfig::text(Kw::COMM);
}

void Starter::setCoreDumpHandlers() {
    // Saved now so the handler need not look them up; an unknown id becomes 0. This needs the ids
    // set by init_params, which config calls first.
    coreAdminUid = ZelkorUid == static_cast<uid_t>(-1) ? 0 : ZelkorUid;
    coreAdminGid = ZelkorGid == static_cast<gid_t>(-1) ? 0 : ZelkorGid;
    struct sigaction sa {};
    sa.sa_handler = coredump_handler;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGABRT, SIGILL}) sigaction(sig, &sa, nullptr);
}

void Starter::config() {
    init_params();
    setCoreDumpHandlers();
    // The exit status tells what was wrong with the version: 2 for missing, 3 for not numeric and
    // 4 for a mismatch.
    if (!protocolGiven_) {
        dprintfx(D::ALWAYS, "Startd protocol version was not passed. Exiting\n");
        std::exit(2);
    }
    dprintfx(D::ALWAYS, "Startd protocol version \"%s\" passed.\n", protocolVersion_.c_str());
    const char *p = protocolVersion_.c_str();
    // An empty value is not numeric. The digit loop also turns away signs and blanks, which strtol
    // would accept.
    bool numeric = *p != '\0';
    for (const char *q = p; *q; ++q)
        if (*q < '0' || *q > '9') numeric = false;
    if (!numeric) {
        dprintfx(D::ALWAYS, "Non-numeric startd protocol version\"%s\" was passed. Exiting\n", p);
        std::exit(3);
    }
    // The length test turns away digit strings of ten or more characters. Shorter ones may carry
    // leading zeros, since the numbers are compared and not the texts.
    if (strtol(p, nullptr, 10) != kStartdProtocol || strlen(p) > 9) {
        dprintfx(D::ALWAYS,
                 "Startd protocol version \"%s\" does not match starter protocol version \"%d\". "
                 "Exiting\n",
                 p, kStartdProtocol);
        std::exit(4);
    }
    if (commGiven_) {
        dprintfx(D::ALWAYS, "Startd communication directory \"%s\" passed.\n", commOption_.c_str());
        // Both daemons must use the same directory for their sockets, so a difference is mailed to
        // the administrators and ends the process with 9. Without -c nothing is compared.
        if (!(commOption_ == configuredComm())) {
            reportCommDirError();
            dprintfx(D::ALWAYS, "Starter exiting\n");
            std::exit(9);
        }
    }
    // With a step id the starter asks for its job itself in startThreads; without one it waits to
    // be given a job and must notice if its parent goes away.
    if (stepId_.empty()) enableOrphanTimer();
    dprintfx(D::ALWAYS, "%s ********** STARTER starting up ***********\n", step_id);
}

void Starter::do_sec_setup() {
    string why;
    // A starter that cannot set up machine authentication does not go on: it logs the reason and
    // exits with 1.
    if (MachineAuth::install(MachineAuth::Settings::fromConfig(), why) == 0) return;
    dprintfx(D::ALWAYS, "%s Machine authentication cannot be set up: %s. Starter exiting\n",
             step_id, why.c_str());
    std::exit(1);
}

void Starter::reportCommDirError() {
    dprintfx(D::ALWAYS, "Reporting communication directory inconsistency to administrators.\n");
    string recipients;
    for (const string &name : StarterConfig::list(Kw::TARV_ADMIN)) recipients += name + " ";
    LocalMailer mail;
    mail.initialize(recipients, string(), "Tarvex Problem\n");
    string host = Socket::localHostName();
    string comm = configuredComm();
    // Holds pointers into l1, l2 and l3, so those strings must outlive the loop that sends each
    // line to both the log and the mail.
    const char *lines[3];
    string l1 = string::format(
        "The communication directory, \"%s\",  in use by startd on \"%s\", is inconsistent with "
        "the communication directory, \"%s\", specified by the \"COMM\" keyword in the "
        "configuration file.\n",
        commOption_.c_str(), host.c_str(), comm.c_str());
    string l2 = string::format("Starter processes cannot run on %s with this inconsistency.\n",
                               host.c_str());
    string l3 = string::format(
        "Either the \"COMM\" keyword in the configuration file must be changed, or Tarvex must be "
        "recycled on %s\n",
        host.c_str());
    lines[0] = l1.c_str();
    lines[1] = l2.c_str();
    lines[2] = l3.c_str();
    for (const char *line : lines) {
        dprintfx(D::ALWAYS, "%s", line);
        mail.append_line("%s", line);
    }
    mail.send();
}

void Starter::enableOrphanTimer() {
    orphanTimer_.cancel();
    int64_t seconds = StarterConfig::number(Kw::POLLING_FREQUENCY, 0);
    // The configured value is in seconds: 30 gives 30000 milliseconds. Zero, a negative number or
    // a missing keyword gives 5000.
    long ms = static_cast<long>(seconds) * 1000;
    if (seconds <= 0) {
        dprintfx(D::ALWAYS, "The \"%s\" value (%d) is not valid. Using default %d milliseconds.\n",
                 "POLLING_FEQUENCY", static_cast<int>(seconds), 5000);
        ms = 5000;
    }
    orphanTimer_.enable(ms, &orphanEvent_);
}

void Starter::check_orphan() {
    // When a parent ends, the kernel gives its child a new one, so a changed parent pid means the
    // process that started this one is gone.
    bool orphaned = getppid() != parentAtStart_;
    bool assigned = job() != nullptr;
    if (orphaned && !assigned) {
        dprintfx(D::ALWAYS, 28, 82, "%1$s: 7628-452 %2$s is orphaned! Exiting...\n", myName(),
                 myName());
        // An idle starter that gives up leaves no log file behind; one that has a job keeps
        // running even when orphaned.
        removeLogFile();
        exit(0);
    }
    if (assigned)
        orphanTimer_.cancel();
    else
        enableOrphanTimer();
}

void Starter::removeLogFile() {
    if (!logFileName_.empty()) unlink(logFileName_.c_str());
}

void Starter::set_sigs() {
    for (int sig : {SIGCONT, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGUSR1, SIGUSR2})
        registerSignal(sig);
}

void Starter::startThreads() {
    string comm = configuredComm();
    unixPath_ = StarterSockets::transactionPath(comm, getpid());
    unixListener().peerRule = LocalPeerRule::Privileged;
    unixListener().mode = 0600;
    // A failure to listen is logged and does not stop the start.
    if (enableUnixConnection() < 0)
        dprintfx(D::ALWAYS, "%s: Cannot listen on %s.\n", myName(), unixPath_.c_str());
    // Two queues lead to the same daemon, the Unix socket for normal use and local TCP as the
    // fallback used by enqueueToStartd. The references taken here are released in the destructor.
    startdUnixQueue_ = new MachineStreamQueue(StarterSockets::startdPath(comm).c_str());
    startdUnixQueue_->get_ref("Starter");
    startdUnixQueue_->setTargetKind(4);
    startdUnixQueue_->setRetryDelay(20, 200);
    int port = static_cast<int>(StarterConfig::number(Kw::STARTD_STREAM_PORT, 9611));
    startdTcpQueue_ = new MachineStreamQueue("", port);
    startdTcpQueue_->get_ref("Starter");
    startdTcpQueue_->setHost("127.0.0.1");
    startdTcpQueue_->setTargetKind(4);
    startdTcpQueue_->setRetryDelay(20, 200);

    if (!stepId_.empty()) {
        job_ = Job::createNew("Starter job");
        auto *t = new SendJobStepOutboundTransaction(stepId_, job_);
        // enqueueToStartd returns true on failure. The step count is checked too, since a
        // completed exchange may still have brought an empty job.
        if (enqueueToStartd(t) || job_->stepCount() == 0) {
            dprintfx(D::ALWAYS, "Cannot receive job data from Startd. Exiting\n");
            exit(7);
        }
        processJob();
    } else {
        auto *t = new AvailableStarterOutboundTransaction();
        // Nothing more is done after a successful announcement; the job arrives later and goes
        // through assignJob.
        if (enqueueToStartd(t)) {
            dprintfx(D::ALWAYS, "Cannot send starter available to Startd. Exiting\n");
            exit(8);
        }
    }
}

// Returns true when the transaction failed on both ways. The reference taken here keeps t alive
// after it has left a queue, because waitUntilSent still reads it and the TCP try may need it
// again.
bool Starter::enqueueToStartd(OutboundTransAction *t) {
    returnCode_ = kSent;
    t->get_ref("enqueueToStartd");
    {
        // The Unix socket is used under the administrator's user id, or the current one if none is
        // known. The scope ends before the TCP try.
        EffectiveUser::Scope admin(ZelkorUid == static_cast<uid_t>(-1) ? geteuid() : ZelkorUid);
        if (!startdUnixQueue_->enQueue(t)) returnCode_ = kRetryOverTcp;
        else waitUntilSent(t);
    }
    if (returnCode_ == kRetryOverTcp) {
        // Reset for the second try, or the retry code of the first would remain as the result.
        returnCode_ = kSent;
        if (!startdTcpQueue_->enQueue(t)) returnCode_ = kFailed;
        else waitUntilSent(t);
    }
    t->rel_ref("enqueueToStartd");
    return returnCode_ == kFailed;
}

// A queue of this single-threaded program tries again on the dispatcher
// once a retry delay has passed; the outcome (returnCode) is known only
// when the transaction has left its queue, so the dispatcher serves
// meanwhile.
void Starter::waitUntilSent(OutboundTransAction *t) {
    while (t->queue() != nullptr) SingleThread::dispatchOnce(-1);
}

void Starter::enqueueToSchedd(OutboundTransAction *t, const string &host) {
    // The outcome is not returned; callers that care read returnCode() right after the call,
    // before another transaction overwrites it.
    returnCode_ = kSent;
    int port = static_cast<int>(StarterConfig::number(Kw::SCHEDD_STREAM_PORT, 9605));
    // A queue is made for each call because the host can differ between jobs. waitUntilSent has
    // returned by the time its reference is dropped.
    auto *q = new MachineStreamQueue("", port);
    q->get_ref("enqueueToSchedd");
    q->setHost(host);
    q->setTargetKind(2);
    q->setRetryDelay(20, 200);
    t->get_ref("enqueueToSchedd");
    if (!q->enQueue(t)) returnCode_ = kFailed;
    else waitUntilSent(t);
    t->rel_ref("enqueueToSchedd");
    q->rel_ref("enqueueToSchedd");
}

// Calls to plain exit inside this class come here and not to the C library, so the sockets are
// closed and their paths removed first. The early checks call std::exit directly.
void Starter::exit(int status) {
    childListen_.close();
    if (!childSocketPath_.empty()) unlink(childSocketPath_.c_str());
    closeBaseUnixSocket();
    shutdown();
    dprintfx(D::ALWAYS, "%s ********** STARTER exiting ***************\n", step_id);
    terminate(status);
}

int Starter::childListenSocket(Step *step, string &error) {
    string path = StarterSockets::childPath(configuredComm(), step->id());
    childListen_.setPath(path.c_str());
    childListen_.mode = 0600;
    if (enableUnixConnection(&childListen_) < 0) {
        error = string::format(
            Catalog::format(1, 21,
                          "%s: Cannot establish unix domain listen socket for path, %s. errno=%d "
                          "[%s]\n"),
            myName(), path.c_str(), errno, strerror(errno));
        return 1;
    }
    // Remembered only after listening succeeded, so exit does not unlink a path this process
    // failed to take.
    childSocketPath_ = path;
    return 0;
}

int Starter::setTarwUid() {
    // Changing all the ids needs root as the effective user, so that is regained first; if it is
    // refused, its result is returned without a log line.
    if (geteuid() != 0) {
        int rc = seteuid(0);
        if (rc < 0) return rc;
    }
    uid_t uid = ZelkorUid;
    gid_t gid = ZelkorGid;
    // The order matters: groups, then group id, then user id, because the last step gives up the
    // right to do the others. Real, effective and saved ids are all set, so the old identity
    // cannot be taken back. An unknown id fails before anything is changed.
    if (uid == static_cast<uid_t>(-1) || gid == static_cast<gid_t>(-1) || setgroups(1, &gid) != 0 ||
        setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) {
        dprintfx(D::ALWAYS, 28, 122, "%1$s: 7628-493 Unable to set_user_ruid(%2$d)\n", myName(),
                 static_cast<int>(uid));
        return -1;
    }
    return 0;
}

void Starter::jobLimitExceeded(int type) {
    if (!jobMgr_) return;
    // Odd types are soft limits and even ones hard limits, within 0 to 5; other values, and limits
    // reached before there is a manager, are ignored.
    if (type == 1 || type == 3 || type == 5)
        jobMgr_->softLimitExceeded(type);
    else if (type == 0 || type == 2 || type == 4)
        jobMgr_->hardLimitExceeded(type);
}

void Starter::assignJob(Job *job) {
    if (!job) {
        dprintfx(D::ALWAYS, "The job is not valid. Exiting\n");
        exit(7);
    }
    // The reference to an earlier job is dropped only if it is a different object, since releasing
    // the same one could destroy the job about to be used.
    if (job_ && job_ != job) job_->rel_ref("Starter job");
    job_ = job;
    JobStep::Cursor c;
    Step *step = job->getFirstJobStep(c);
    if (!step) {
        dprintfx(D::ALWAYS, "Incomplete job data received from Startd. Exiting\n");
        exit(7);
    }
    // Set before processJob, so that it is in the environment before the manager starts to run the
    // step.
    if (step->stepVars().checkpoint == 2) setenv("MP_CHECKPOINT", "", 1);
    stepId_ = step->id();
    if (stepId_.empty()) {
        dprintfx(D::ALWAYS, "Step id of received Job is not valid. Exiting\n");
        exit(6);
    }
    // From here the starter has a job, so the orphan check is no longer needed.
    orphanTimer_.cancel();
    processJob();
}

void Starter::processJob() {
    JobStep::Cursor c;
    Step *step = job_->getFirstJobStep(c);
    // Static because step_id keeps a pointer to its characters after this method has returned.
    static string shortId;
    string id = job_->id();
    int dot = id.find('.');
    // The part before the first dot is joined with the job and step numbers: id "node1.site.77"
    // with job 77 and step 0 gives "node1.77.0". An id without a dot is used whole.
    shortId = (dot >= 0 ? id.substr(0, dot) : id) +
              string::format(".%d.%d", job_->number(), step ? step->number() : 0);
    step_id = shortId.c_str();
    if (!step || !StatusFile::validStepId(step->id())) {
        dprintfx(D::ALWAYS, "Step id of received Job is not valid. Exiting\n");
        exit(6);
    }
    if (recovery_) {
        dprintfx(D::ALWAYS, "Launching MPICH job manager during recovery.\n");
        jobMgr_ = new SerialMgr(job_);
        // The manager now holds the job. Clearing the pointer keeps the destructor from releasing
        // it a second time, and job() then asks the manager.
        job_ = nullptr;
        if (!jobMgr_->statusMgr().statusRec()) {
            dprintfx(D::ALWAYS, "Incomplete job data received from Startd. Exiting\n");
            exit(7);
        }
        jobMgr_->jobRecovery();
        return;
    }
    if (step->nodes().count() < 1) {
        dprintfx(D::ALWAYS, "Incomplete job data received from Startd. Exiting\n");
        exit(7);
    }
    // Types 0 and 4 are serial. Type 1 is parallel, with the MPICH flag deciding which of the two
    // managers is used, so that test has to come first. Another type returns without a manager and
    // leaves the job in job_.
    int type = step->jobType();
    if (type == 0 || type == 4)
        jobMgr_ = new SerialMgr(job_);
    else if (type == 1 && (step->stepVars().flags & StepVars::MPICH)) {
        dprintfx(D::ALWAYS, "Launching MPICH job manager\n");
        jobMgr_ = new MpichMgr(job_);
    } else if (type == 1) {
        dprintfx(D::ALWAYS, "Launching PARALLEL job manager\n");
        jobMgr_ = new ParallelMgr(job_);
    }
    else
        return;
    job_ = nullptr;
    // Checked before runJob: a manager without its status record cannot run the step, and the
    // process exits with 7.
    if (!jobMgr_->statusMgr().statusRec()) {
        dprintfx(D::ALWAYS, "Incomplete job data received from Startd. Exiting\n");
        exit(7);
    }
    jobMgr_->runJob();
}

// Gives the job wherever it is held at the moment, or null while the starter is waiting for one;
// check_orphan depends on that null.
Job *Starter::job() const {
    return jobMgr_ ? jobMgr_->job() : job_;
}
