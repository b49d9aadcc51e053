/*
 * Takes one job step through its life as a chain of child processes, where the handler for one
 * child's exit starts the next stage. runJob saves the set-up and starts the prolog; then come the
 * checks and staging in continueSetup, the user environment prolog, the privilege check and the
 * main task. The way out runs through cleanupJob, the user environment epilog, the administrator's
 * epilog and stepComplete, which ends the starter. A failure before the main task runs goes
 * through stepError, while a failed epilog start is recorded and the chain goes on. The status
 * manager, the environment and the status file are shared by the stages, and jobRecovery enters
 * the same chain at cleanupJob.
 */
#include "starter/JobMgr.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <utility>

#include "runtime/base/Catalog.h"
#include "runtime/base/Log.h"
#include "runtime/model/Job.h"
#include "runtime/model/Status.h"
#include "runtime/model/Step.h"
#include "runtime/model/Task.h"
#include "runtime/net/Socket.h"
#include "runtime/process/SingleThread.h"
#include "runtime/security/Administrator.h"
#include "runtime/security/Credential.h"
#include "runtime/security/EffectiveUser.h"
#include "runtime/store/StatusFile.h"
#include "starter/Starter.h"
#include "starter/StarterConfig.h"
#include "starter/StarterOutbound.h"
#include "starter/StarterProcess.h"

namespace {
// Null when there is no job or the job has no step, so the constructor checks step_ before it uses
// it.
Step *firstStep(Job *job) {
    JobStep::Cursor c;
    return job ? job->getFirstJobStep(c) : nullptr;
}

// Gives the arguments separated by single blanks, for instance "a b" for two of them, and an empty
// string for a null task. Nothing is quoted: runMaster puts the text into a shell command line, so
// the shell reads it again.
string joinedArgs(const Task *t) {
    string out;
    for (size_t i = 0; t && i < t->arguments.size(); ++i) {
        if (i) out += " ";
        out += t->arguments[i];
    }
    return out;
}

// Children whose exit has been handled; deleted once their delivery has
// finished (never inside it).
std::vector<StarterProcess *> &finished() {
    // A function-local static, so the list is made on first use and is shared by the exit
    // handlers, not held in a JobMgr.
    static std::vector<StarterProcess *> all;
    return all;
}

// Hands the process over for deletion. The object stays valid until a later exit handler purges
// the list, so the handler that retires it may still be running inside its delivery.
void retire(StarterProcess *p) {
    finished().push_back(p);
}

// Exit handlers call this first. The process now being delivered is passed as current and is kept
// even if it is on the list, because deleting it would destroy the object whose call is still on
// the stack.
void purgeFinished(StarterProcess *current) {
    auto &all = finished();
    for (auto it = all.begin(); it != all.end();) {
        if (*it != current) {
            delete *it;
            // erase gives the iterator after the removed entry; the old one is no longer valid.
            it = all.erase(it);
        } else {
            ++it;
        }
    }
}
}  // namespace

// Runs when the grace period set in armExitTimer is over and no exit handler has cancelled the
// timer.
void ExitTimerEvent::post_ready() {
    owner_->killStep();
}

// The initialisers read step_ and statusFile_, so the class must declare these two ahead of the
// members built from them: members are made in declaration order, not in the order written here.
// Without a step the status file is named "unknown".
JobMgr::JobMgr(Job *job)
    : job_(job),
      step_(firstStep(job)),
      statusFile_(std::make_unique<StatusFile>(StarterConfig::text(Kw::EXECUTE),
                                               step_ ? step_->id() : string("unknown"))),
      statusMgr_(step_, statusFile_.get(), this),
      masterTask_(masterTaskOf(step_)),
      programName_(programName()),
      machineName_(Socket::localHostName()) {
    statusFile_->create();
    if (step_) env_.initEnv(step_);
}

JobMgr::~JobMgr() {
    // The timers go first, so that none can fire into a manager that is being taken apart.
    exitTimer_.cancel();
    pauseTimer_.cancel();
    processes_.destroy();
    // uePrologExit takes this process off the list but does not retire it, so it is deleted here.
    // The pointer is null when the prolog was not started.
    delete uePrologProcess_;
    // Comes last in the body because step_ and masterTask_ were obtained from the job.
    if (job_) job_->rel_ref("Starter job");
}

// An empty result from this or the three following methods means that no program is configured;
// the stage is then marked or treated as done and the chain goes on.
string JobMgr::prologPath() const {
    return StarterConfig::text(Kw::JOB_PROLOG);
}
string JobMgr::epilogPath() const {
    return StarterConfig::text(Kw::JOB_EPILOG);
}
string JobMgr::uePrologPath() const {
    return StarterConfig::text(Kw::JOB_USER_PROLOG);
}
string JobMgr::ueEpilogPath() const {
    return StarterConfig::text(Kw::JOB_USER_EPILOG);
}

// Formats a message whose text may come from the catalogue instead of the fallback, so the
// catalogue's text has to take the same arguments in the same types. Texts with positions such as
// %1$s may use them in another order. Longer results are cut at 8191 characters.
string JobMgr::catalog(int set, int number, const char *fallback, ...) {
    char buf[8192];
    va_list ap;
    va_start(ap, fallback);
    vsnprintf(buf, sizeof buf, Catalog::format(set, number, fallback), ap);
    va_end(ap);
    return string(buf);
}

// err is a positive errno value. The start methods return it negated, so callers pass -rc: a
// result of -11 is reported as errno=11.
string JobMgr::forkMessage(const char *what, int err) {
    return catalog(19, 18, "%s: Cannot fork process for %s. errno=%d [%s]\n", programName_, what,
                   err, strerror(err));
}

// Unlinks the process without deleting it. The exit handlers go on reading its pid and wait
// status, and the process count they log afterwards no longer includes it.
StarterProcess *JobMgr::removeProcess(StarterProcess *p) {
    UiList<StarterProcess>::cursor_t c = nullptr;
    return processes_.delete_elem(p, c);
}

void JobMgr::armExitTimer() {
    exitTimer_.enable(StarterConfig::killGraceMs(), &exitEvent_);
}

// True only for a process still on the list; once its exit handler has removed it, the same pid
// gives false.
bool JobMgr::isChild(int pid) {
    UiList<StarterProcess>::cursor_t c = nullptr;
    while (StarterProcess *p = processes_.next(c))
        if (p->pid() == pid) return true;
    return false;
}

// Ends the step with a message and a status code. Callers return straight afterwards, since the
// clean-up is under way and no further stage may be started.
void JobMgr::stepError(const string &message, int code) {
    if (statusMgr_.terminated()) {
        // An order has already ended the step and begun its clean-up.
        dprintfx(D::ALWAYS, "%s The step is already in a terminated state (%s): %s\n",
                 Starter::step_id, Status::stateName(statusMgr_.state()), message.c_str());
        return;
    }
    dprintfx(D::ALWAYS, "%s Jop step is being terminated (process count = %d).\n", Starter::step_id,
             processCount());
    // A step that already has two or more started tasks is vacated, not rejected: with
    // startedTasks() at 2 a STATUS_REJECTED becomes STATUS_VACATED, with 1 it stays as it is.
    // Other codes pass unchanged.
    if (code == Status::STATUS_REJECTED && statusMgr_.startedTasks() >= 2)
        code = Status::STATUS_VACATED;
    statusMgr_.stepTerminated(message, code);
    terminateStep(SIGTERM);
}

int JobMgr::runJob() {
    // What the step's set-up saves reaches the file in one rewrite, before
    // any process is started or the step is ended.
    bool setUp = false;
    // Filled inside the lambda and used after it, because stepError must wait until the rewrite of
    // the status file is over.
    string message;
    statusFile_->saveTogether([&] {
        statusMgr_.stepInitialization();
        statusMgr_.saveNoCheckpoint();
        Credential *cred = job_->credential();
        // A missing credential is refused like a privileged one and is reported with uid 0 and gid
        // 0.
        if (!cred || cred->isPrivileged()) {
            message = catalog(19, 17, "%s: Cannot run a job for root, uid=%d, gid=%d.\n",
                              programName_, cred ? static_cast<int>(cred->uid()) : 0,
                              cred ? static_cast<int>(cred->gid()) : 0);
            // Leaves only the lambda. setUp stays false, and the step is ended below with this
            // message.
            return;
        }
        if (getFullJob(message) != 0) return;
        // Only the result 1 counts as a failure here; other values let the set-up go on.
        if (env_.initPrologEnv(step_, job_, jobType(), statusFile_.get(), message) == 1) return;
        env_.initTaskEnv(step_);
        if (buildHostList(message) != 0) return;
        if (masterTask_) env_.initResourceList({machineName_}, statusFile_.get());
        // Must follow the calls that make the entries, so that they are on disk before the prolog
        // starts and a recovery starter can read them back.
        env_.saveProlog(statusFile_.get());
        setUp = true;
    });
    if (!setUp) {
        // The result is 0 here too: the failure is reported through the step's status, not through
        // the return value.
        stepError(message, Status::STATUS_REJECTED);
        return 0;
    }
    runProlog();
    return 0;
}

// The program gets its own path as its one argument. The type of the process picks the
// environment: PROLOG takes the prolog list, any other type the epilog list.
int JobMgr::startAsAdministrator(StarterProcess *p, const string &path) {
    EffectiveUser::Scope root(0);
    return p->spawnve(
        nullptr, path.c_str(), {path},
        p->type() == StarterProcess::PROLOG ? env_.getPrologEnv() : env_.getEpilogEnv());
}

int JobMgr::startAsUser(StarterProcess *p, const std::vector<string> &argv,
                        const std::vector<string> &env, int in, int out, int err) {
    // Root only to fork: the child takes the user's identity itself, and
    // the starter is the administrator again when this returns.
    EffectiveUser::Scope root(0);
    // Gives a negated errno like a failed start, so callers need just one check for rc < 0.
    if (!root.ok()) return -errno;
    p->setStdFds(in, out, err);
    return p->spawnve(nullptr, argv[0].c_str(), argv, env);
}

// Starts the administrator's prolog and returns without waiting; prologExit carries on. With no
// program configured the next stage is entered directly.
void JobMgr::runProlog() {
    statusMgr_.prologProcessingStarted();
    string path = prologPath();
    if (path.empty()) {
        dprintfx(D::ALWAYS, "%s Prolog not run, no program was specified.\n", Starter::step_id);
        continueSetup();
        return;
    }
    auto *p = new StarterProcess(StarterProcess::PROLOG, this);
    dprintfx(D::ALWAYS, "%s Using execle to start prolog, \"%s\".\n", Starter::step_id,
             path.c_str());
    int rc = startAsAdministrator(p, path);
    if (rc < 0) {
        // Deleted at once and not retired: the process was not put on the list and has no delivery
        // in progress.
        delete p;
        stepError(forkMessage("prolog", -rc), Status::STATUS_REJECTED);
        return;
    }
    addProcess(p);
    dprintfx(D::ALWAYS, "%s Prolog program, %s, started (pid=%d process count=%d).\n",
             Starter::step_id, path.c_str(), static_cast<int>(p->pid()), processCount());
    // Comes after addProcess and is the last use of p in this method. The other start methods keep
    // the same order.
    p->listed();
}

void JobMgr::prologExit(StarterProcess *p) {
    purgeFinished(p);
    exitTimer_.cancel();
    removeProcess(p);
    dprintfx(D::ALWAYS, "%s Prolog process (%d) exited, process_count=%d.\n", Starter::step_id,
             static_cast<int>(p->pid()), processCount());
    bool goOn = statusMgr_.prologComplete(p);
    retire(p);
    // A failed prolog goes straight to the administrator's epilog. The user environment epilog and
    // the message to the startd, which cleanupJob would bring, are passed over.
    if (goOn)
        continueSetup();
    else
        runEpilog();
}

// The outcome comes back through the starter's return code, which is set to kSent first so that a
// kFailed left from earlier is not taken for this request's result. The code is read right after
// the request is queued, so it must be settled by then.
bool JobMgr::fetchCredentials() {
    Credential *cred = job_->credential();
    Starter::theStarter->setReturnCode(Starter::kSent);
    auto *t = new GetCredentialsOutboundTransaction(cred, step_->id());
    Starter::theStarter->enqueueToSchedd(t, job_->scheddHost());
    return Starter::theStarter->returnCode() != Starter::kFailed;
}

// Runs after a successful or absent prolog. The checks are in order of dependence: the ids are
// verified before credentials are fetched for them, and the executable is staged before any
// program of the user runs.
void JobMgr::continueSetup() {
    Credential *cred = job_->credential();
    string exec = StarterConfig::text(Kw::EXECUTE);
    if (chdir(exec.c_str()) != 0) {
        // errno is saved before the message is built, as the calls made for it may change the
        // value.
        int err = errno;
        stepError(
            catalog(1, 2, "%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n",
                    programName_, "execute", exec.c_str(), machineName_.c_str(),
                    static_cast<int>(geteuid()), err, strerror(err)),
            Status::STATUS_REJECTED);
        return;
    }
    if (cred->verifyUid() != 0) {
        stepError(catalog(19, 20, "%s: Uid cannot be verified on %s.\n", programName_,
                          machineName_.c_str()) +
                      cred->errorMsg(),
                  Status::STATUS_REJECTED);
        return;
    }
    if (cred->verifyGid() != 0) {
        stepError(catalog(19, 21, "%s: Gid cannot be verified on %s.\n", programName_,
                          machineName_.c_str()) +
                      cred->errorMsg(),
                  Status::STATUS_REJECTED);
        return;
    }
    // Any one of the three bits is enough: flags 0x1004 asks for the credentials, flags 0x2 does
    // not.
    if ((cred->flags() & (0x1 | 0x4 | 0x1000)) && !fetchCredentials()) {
        stepError(catalog(19, 22, "%s: Cannot get user credentials from Schedd.\n", programName_) +
                      cred->errorMsg(),
                  Status::STATUS_REJECTED);
        return;
    }
    // An order may have ended the step during the exchange with the Schedd. The return is silent
    // because that order has already begun the clean-up; a second stepError would only log.
    if (endedWhileSending("The master set-up")) return;
    // masterSetup has called stepError itself when it gives a nonzero result.
    if (masterTask_ && masterSetup() != 0) return;
    if (endedWhileSending("The user environment prolog stage")) return;
    string message;
    if (Starter::theStarter->childListenSocket(step_, message) != 0) {
        stepError(message, Status::STATUS_REJECTED);
        return;
    }
    // Resource sets are not a feature of this platform: nothing to set up.
    runUeProlog();
}

// Makes the run directory, creates the executable in it and has the Schedd fill it. On success
// stagedExecutable_ names the copy; when the checkpoint setting skips the staging, it stays empty
// and runMaster uses the task's own path.
int JobMgr::masterSetup() {
    const StepVars &v = step_->stepVars();
    // Checkpointed steps run the executable where it is.
    if (v.checkpoint != StepVars::CKPT_NO) return 0;
    Credential *cred = job_->credential();
    string exec = StarterConfig::text(Kw::EXECUTE);
    runDir_ = exec + "/" + step_->id();
    string name = masterTask_->executable;
    // Keeps the last part of the path: in "/u/bin/prog" the last slash is at 6, so the name is
    // "prog". A name without a slash is kept whole.
    int slash = name.rfind('/');
    if (slash >= 0) name = name.substr(slash + 1);
    stagedExecutable_ = runDir_ + "/" + name;
    dprintfx(D::ALWAYS, "%s run_dir = %s\n", Starter::step_id, runDir_.c_str());
    int fd = -1;
    {
        // The directory and the file are the user's, made with the user's
        // whole identity: the directory is one no one else can write in,
        // and the file is made new in it through the directory's descriptor.
        EffectiveUser::UserScope user(*cred);
        if (!user.ok()) {
            stepError(catalog(19, 46, "%s: Unable to set uid for user on %s.\n", programName_,
                              machineName_.c_str()) +
                          cred->errorMsg(),
                      Status::STATUS_REJECTED);
            return 1;
        }
        bool reused = false;
        int err = runDirectory_.open(exec, step_->id(), cred->uid(), reused);
        if (err != 0) {
            stepError(
                catalog(1, 4,
                        "%s: Cannot create the %s directory, %s, on %s. uid=%d errno=%d [%s]\n",
                        programName_, "run", runDir_.c_str(), machineName_.c_str(),
                        static_cast<int>(geteuid()), err, strerror(err)),
                Status::STATUS_REJECTED);
            return 1;
        }
        if (reused) {
            dprintfx(D::ALWAYS,
                     "%s The execute directory %s\n\talready exists from a previous run.\n",
                     Starter::step_id, runDir_.c_str());
            dprintfx(D::ALWAYS, "\tReusing the directory\n");
        }
        fd = runDirectory_.create(name, 0775);
        // EEXIST gets its own message: a run directory may be reused, but an executable already in
        // it is not overwritten.
        if (fd < 0) {
            err = errno;
            if (err == EEXIST)
                stepError(
                    catalog(19, 54,
                            "%1$s: 7613-939 The staged executable %2$s already exists on %3$s "
                            "for the checkpointable job step %4$s.\n",
                            programName_, stagedExecutable_.c_str(), machineName_.c_str(),
                            step_->id().c_str()),
                    Status::STATUS_REJECTED);
            else
                stepError(catalog(1, 3, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n",
                                  programName_, stagedExecutable_.c_str(),
                                  O_WRONLY | O_CREAT | O_TRUNC, err, strerror(err)),
                          Status::STATUS_REJECTED);
            return 1;
        }
    }
    // Handed to the transaction to be filled with its own failure text. Both this string and fd
    // are local, so the transfer has to be over when enqueueToSchedd returns: the descriptor is
    // closed on the next line.
    string error;
    auto *t = new GetExecutableOutboundTransaction(step_->id(), fd, stagedExecutable_, error);
    Starter::theStarter->enqueueToSchedd(t, job_->scheddHost());
    ::close(fd);
    if (Starter::theStarter->returnCode() == Starter::kFailed) {
        stepError(error.empty()
                      ? catalog(19, 23, "%s: Cannot receive executable from Schedd\n", programName_)
                      : error,
                  Status::STATUS_REJECTED);
        return 1;
    }
    return 0;
}

void JobMgr::runUeProlog() {
    Credential *cred = job_->credential();
    string path = uePrologPath();
    {
        // Only tests that the user's identity can be taken. It is given back at the end of the
        // block, before the credentials are handled.
        EffectiveUser::UserScope user(*cred);
        if (!user.ok()) {
            stepError(catalog(19, 46, "%s: Unable to set uid for user on %s.\n", programName_,
                              machineName_.c_str()) +
                          cred->errorMsg(),
                      Status::STATUS_REJECTED);
            return;
        }
    }
    string extra;
    // Lack of authorization ends the step. A failure of setCredentials further down is recorded as
    // a credential problem and logged, but the step goes on.
    if (cred->authorized(extra) != 0) {
        string text =
            catalog(19, 52, "%1$s: 7613-938 User credentials are not authorized.\n", programName_) +
            cred->errorMsg() + extra;
        statusMgr_.setCredentialProblem();
        statusMgr_.setMessage(text, 2);
        stepError(text, Status::STATUS_REJECTED);
        return;
    }
    string text;
    if (cred->setCredentials() != 0) {
        text =
            catalog(19, 19, "%s: Cannot set user credentials.\n", programName_) + cred->errorMsg();
        statusMgr_.setCredentialProblem();
        statusMgr_.setMessage(text, 2);
    } else {
        cred->mailMsg(text);
    }
    if (!text.empty()) dprintfx(D::ALWAYS, "%s %s\n", Starter::step_id, text.c_str());
    if (path.empty()) {
        dprintfx(D::ALWAYS, "%s User environment prolog not run, no program was specified.\n",
                 Starter::step_id);
        prologsComplete();
        return;
    }
    statusMgr_.uePrologProcessingStarted();
    // Becomes the prolog's standard input, so a read gives end of file at once. O_CLOEXEC keeps
    // this descriptor itself out of programs started by exec.
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull < 0) {
        int err = errno;
        stepError(catalog(1, 3, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n", programName_,
                          "/dev/null", 0, err, strerror(err)),
                  Status::STATUS_REJECTED);
        return;
    }
    auto *p = new StarterProcess(StarterProcess::UE_PROLOG, this);
    if (p->initPipe() < 0) {
        // Saved before the close and the delete, either of which may change errno.
        int err = errno;
        ::close(devnull);
        delete p;
        stepError(catalog(1, 5, "%s: Cannot create pipe for %s. errno=%d [%s]\n", programName_,
                          "user environment prolog", err, strerror(err)),
                  Status::STATUS_REJECTED);
        return;
    }
    dprintfx(D::ALWAYS, "%s Using setpenv to start user environment prolog, \"%s\", for user %s.\n",
             Starter::step_id, path.c_str(), cred->userName().c_str());
    p->commandText = path + " ";
    // Standard output and standard error share one pipe, so uePrologLine sees the lines of both.
    int rc =
        startAsUser(p, {path}, env_.getTaskEnv(), devnull, p->pipeWriteEnd(), p->pipeWriteEnd());
    ::close(devnull);
    // The starter's own copy of the write end must go, also after a failed start. While it is open
    // the reader would get no end of file when the prolog finishes.
    p->closePipeWrite();
    if (rc < 0) {
        delete p;
        stepError(forkMessage("user environment prolog", -rc), Status::STATUS_REJECTED);
        return;
    }
    // Keeps the object past its exit: uePrologExit does not retire it, and the destructor deletes
    // it.
    uePrologProcess_ = p;
    addProcess(p);
    dprintfx(D::ALWAYS,
             "%s User environment prolog program, %s, started (pid=%d process count=%d).\n",
             Starter::step_id, path.c_str(), static_cast<int>(p->pid()), processCount());
    p->listed();
}

void JobMgr::uePrologLine(const string &line) {
    env_.userPrologCommand(line, statusFile_.get());
}

void JobMgr::uePrologExit(StarterProcess *p) {
    purgeFinished(p);
    exitTimer_.cancel();
    removeProcess(p);
    dprintfx(D::ALWAYS, "%s User environment prolog process (%d) exited, process_count=%d.\n",
             Starter::step_id, static_cast<int>(p->pid()), processCount());
    // A failed user environment prolog leaves through cleanupJob, so the user environment epilog
    // still gets its turn if it is pending.
    if (statusMgr_.uePrologComplete(p))
        prologsComplete();
    else
        cleanupJob();
}

// Checks the step's standard files with a helper program before the main task starts. A step
// restarted from a checkpoint skips the check.
void JobMgr::runCheckPriv() {
    if (step_->stepVars().flags & StepVars::RESTART_FROM_CKPT) {
        setupComplete();
        return;
    }
    string starter = StarterConfig::text(Kw::STARTER);
    if (starter.empty()) {
        char self[4096];
        // readlink writes no terminating zero, so the string is built from the count. The fixed
        // path is used when the link cannot be read.
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        starter = n > 0 ? string(self, static_cast<int>(n)) : string("/usr/bin/Tarv_starter");
    }
    int slash = starter.rfind('/');
    // The helper is looked for beside the starter: "/opt/bin/starter" gives
    // "/opt/bin/zqcheckpriv", and a name without a slash gives "./zqcheckpriv".
    string path = (slash >= 0 ? starter.substr(0, slash) : string(".")) + "/zqcheckpriv";
    const StepVars &v = step_->stepVars();
    auto *p = new StarterProcess(StarterProcess::CHECK_PRIV, this);
    dprintfx(D::ALWAYS, "%s Using execv to start zqcheckpriv program, \"%s\".\n", Starter::step_id,
             path.c_str());
    int rc;
    {
        EffectiveUser::Scope root(0);
        rc = p->open(nullptr, path.c_str(), {"zqcheckpriv", v.iwd, v.input, v.output, v.error});
    }
    if (rc < 0) {
        delete p;
        stepError(forkMessage("check privilege program", -rc), Status::STATUS_REJECTED);
        return;
    }
    addProcess(p);
    // Only the helper's standard error is read, so the other two pipe ends are closed at once.
    p->closePipe(0);
    p->closePipe(1);
    checkPrivOutput_ = "";
    char buf[133];
    // Waits here until the helper closes its standard error. Reading goes on past the limit, so a
    // talkative helper does not block on a full pipe; the surplus is dropped. The length is tested
    // before the append, so the text can reach at most 4095 + 132 = 4227 characters.
    for (;;) {
        ssize_t n = ::read(p->stderrFd(), buf, 132);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Bounded: the program writes one short line.
        if (checkPrivOutput_.length() < 4096) checkPrivOutput_ += string(buf, static_cast<int>(n));
    }
    p->closePipe(2);
    p->listed();
}

void JobMgr::checkPrivExit(StarterProcess *p) {
    purgeFinished(p);
    exitTimer_.cancel();
    removeProcess(p);
    int st = p->waitStatus();
    // The exit code is in the second byte of the wait status. A helper that exits with -1 gives
    // status 0xff00 and code 255, which the log shows as -1 again.
    int code = (st >> 8) & 0xff;
    dprintfx(D::ALWAYS, "%s zqcheckpriv program process (%d) exited, process_count=%d.\n",
             Starter::step_id, static_cast<int>(p->pid()), processCount());
    dprintfx(D::ALWAYS,
             "%s zqcheckpriv program exited, termsig = %d, coredump = %d, retcode = %d\n",
             Starter::step_id, st & 0x7f, (st & 0x80) ? 1 : 0, code > 128 ? code - 256 : code);
    retire(p);
    // The step was ended while the helper ran, so its verdict no longer matters and the chain goes
    // on with the clean-up.
    if (statusMgr_.terminated()) {
        cleanupJob();
        return;
    }
    // Has to come before the switch: a helper killed by signal 9 has wait status 9, whose exit
    // code byte is 0, and case 0 would start the main task.
    if (WIFSIGNALED(st)) {
        dprintfx(D::ALWAYS, "%s The zqcheckpriv program exited with signal %d.\n", Starter::step_id,
                 WTERMSIG(st));
        stepError(catalog(19, 25, "%s: Unable to validate privileges for stdio.\n", programName_),
                  Status::STATUS_REJECTED);
        return;
    }
    string supplemental;
    job_->credential()->getSupplimentalMsg(supplemental);
    const char *file = nullptr;
    switch (code) {
        case 0:
            setupComplete();
            return;
        case 1:
            stepError(catalog(19, 19, "%s: Cannot set user credentials.\n", programName_),
                      Status::STATUS_REJECTED);
            return;
        // 255, 254 and 253 are the exit values -1, -2 and -3 as one byte; they name the standard
        // file that could not be opened.
        case 255:
            file = "stdin";
            break;
        case 254:
            file = "stdout";
            break;
        case 253:
            file = "stderr";
            break;
        default:
            break;
    }
    // With a file name the helper's own output goes into the message. Other codes get the general
    // text, and code 2 leaves out the credential's supplementary message.
    if (file)
        stepError(catalog(19, 24, "%s: Cannot open %s file. %s\n", programName_, file,
                          checkPrivOutput_.c_str()) +
                      supplemental,
                  Status::STATUS_REJECTED);
    else
        stepError(catalog(19, 25, "%s: Unable to validate privileges for stdio.\n", programName_) +
                      (code == 2 ? string() : supplemental),
                  Status::STATUS_REJECTED);
}

void JobMgr::setupComplete() {
    statusMgr_.setupComplete();
    if (endedWhileSending("The main task")) return;
    runMaster();
}

// True tells the caller to return without starting the next stage or reporting an error. The log
// line names the stage that is dropped.
bool JobMgr::endedWhileSending(const char *next) {
    if (!statusMgr_.terminated()) return false;
    dprintfx(D::ALWAYS, "%s %s is not started, an order has ended the step (%s).\n",
             Starter::step_id, next, Status::stateName(statusMgr_.state()));
    return true;
}

void JobMgr::runMaster() {
    const StepVars &v = step_->stepVars();
    // Null when the step has no master task; the process is then started without an instance to
    // hold its pid.
    TaskInstance *instance = masterTask_ ? masterTask_->instances.first() : nullptr;
    auto *p = new StarterProcess(StarterProcess::PROGRAM, this, instance);
    string shell = v.shell.empty() ? string("/bin/sh") : v.shell;
    string executable = !stagedExecutable_.empty() ? stagedExecutable_
                        : masterTask_              ? masterTask_->executable
                                                   : string();
    // For "/run/prog" with arguments "a" and "b" the shell gets "exec /run/prog a b". Because of
    // exec the program replaces the shell, so the pid and the wait status recorded for the task
    // are the program's own.
    string command = "exec " + executable + " " + joinedArgs(masterTask_);
    // Must come before getTaskEnv below, so that the task's environment is taken with the step's
    // initial directory set.
    env_.setPwdVar(v.iwd);
    Credential *cred = job_->credential();
    dprintfx(D::ALWAYS, "%s Using setpenv to start task, \"%s %s %s\", for user %s.\n",
             Starter::step_id, shell.c_str(), "-c", command.c_str(), cred->userName().c_str());
    p->commandText = shell + " -c " + command + " ";
    int rc = startAsUser(p, {shell, "-c", command}, env_.getTaskEnv());
    if (rc < 0) {
        delete p;
        stepError(forkMessage("main task", -rc), Status::STATUS_REJECTED);
        return;
    }
    addProcess(p);
    if (instance) instance->setPid(static_cast<int>(p->pid()));
    dprintfx(D::ALWAYS, "%s Main task program started (pid=%d process count=%d).\n",
             Starter::step_id, static_cast<int>(p->pid()), processCount());
    statusMgr_.masterRunning(instance);
    p->listed();
}

void JobMgr::masterTaskExit(StarterProcess *p) {
    purgeFinished(p);
    removeProcess(p);
    dprintfx(D::ALWAYS, "%s Task process (%d) exited, process_count=%d.\n", Starter::step_id,
             static_cast<int>(p->pid()), processCount());
    // Other processes of the step may still have to be ended, so the timer is stopped only when
    // none is left. The prolog handlers cancel it unconditionally.
    if (processCount() == 0) exitTimer_.cancel();
    if (pausedOrder_ != PausedOrder::None) {
        // The task ended in the pause after a signal: the step ends as the
        // order that was to follow ends it, not as a task that completed.
        pauseTimer_.cancel();
        // Read and cleared in one step, so the waiting order is carried out once.
        const PausedOrder order = std::exchange(pausedOrder_, PausedOrder::None);
        // p is already off the list, so the count covers the remaining processes. A Kill order
        // sends them SIGQUIT, the others SIGTERM.
        if (endAs(order) && processCount() > 0)
            terminateProcesses(order == PausedOrder::Kill ? SIGQUIT : SIGTERM);
    }
    // The task's end and its exit status reach the file in one rewrite.
    statusFile_->saveTogether([&] {
        statusMgr_.masterTaskCompleted(p);
        env_.setMasterExitStatus(p->waitStatus(), statusFile_.get());
    });
    retire(p);
    taskCompletes();
}

// The common way out once the user's tasks are over: the startd is told first, then the epilogs
// run one after the other.
void JobMgr::cleanupJob() {
    auto *t = new UserTasksTerminatedOutboundTransaction(step_->id());
    Starter::theStarter->enqueueToStartd(t);
    runUeEpilog();
}

// Each way through leads to runEpilog, directly or from ueEpilogExit. The pending test keeps the
// program from running again once it is marked complete.
void JobMgr::runUeEpilog() {
    if (!statusMgr_.ueEpilogPending()) {
        runEpilog();
        return;
    }
    string path = ueEpilogPath();
    if (path.empty()) {
        dprintfx(D::ALWAYS, "%s User environment epilog not run, no program was specified.\n",
                 Starter::step_id);
        statusMgr_.ueEpilogComplete(string());
        runEpilog();
        return;
    }
    auto *p = new StarterProcess(StarterProcess::UE_EPILOG, this);
    dprintfx(D::ALWAYS, "%s Using setpenv to start user environment epilog, \"%s\", for user %s.\n",
             Starter::step_id, path.c_str(), job_->credential()->userName().c_str());
    p->commandText = path + " ";
    int rc = startAsUser(p, {path}, env_.getTaskEnv());
    if (rc < 0) {
        delete p;
        // A failed start is recorded as the epilog's result and not sent to stepError: the step is
        // already being ended, and the administrator's epilog still has to run.
        statusMgr_.ueEpilogComplete(forkMessage("user environment epilog", -rc));
        runEpilog();
        return;
    }
    addProcess(p);
    p->listed();
}

void JobMgr::ueEpilogExit(StarterProcess *p) {
    purgeFinished(p);
    removeProcess(p);
    dprintfx(D::ALWAYS, "%s User environment epilog process (%d) exited, process_count=%d.\n",
             Starter::step_id, static_cast<int>(p->pid()), processCount());
    statusMgr_.ueEpilogComplete(p);
    retire(p);
    runEpilog();
}

void JobMgr::runEpilog() {
    cleanupStdErr();
    // The credentials go after the user environment epilog, the last program run as the user, and
    // before the administrator's epilog.
    if (Credential *cred = job_->credential()) cred->removeCredentials();
    if (statusMgr_.epilogPending()) {
        string path = epilogPath();
        if (path.empty()) {
            dprintfx(D::ALWAYS, "%s Epilog not run, no program was specified.\n", Starter::step_id);
            statusMgr_.epilogComplete(string());
        } else {
            auto *p = new StarterProcess(StarterProcess::EPILOG, this);
            int rc = startAsAdministrator(p, path);
            if (rc >= 0) {
                addProcess(p);
                p->listed();
                // The step is not complete yet; epilogExit calls stepComplete when the program has
                // ended. The other ways fall through to the call below.
                return;
            }
            delete p;
            statusMgr_.epilogComplete(forkMessage("epilog", -rc));
        }
    }
    stepComplete();
}

void JobMgr::epilogExit(StarterProcess *p) {
    purgeFinished(p);
    removeProcess(p);
    dprintfx(D::ALWAYS, "%s Epilog process (%d) exited, process_count=%d.\n", Starter::step_id,
             static_cast<int>(p->pid()), processCount());
    statusMgr_.epilogComplete(p);
    retire(p);
    stepComplete();
}

// The final status is recorded before the starter is told to exit, so nothing may be left to do in
// the chain when this is called.
void JobMgr::stepComplete() {
    statusMgr_.stepComplete();
    Starter::theStarter->exit(0);
}

// Removes the step's standard error file when it is an empty regular file. Steps without a master
// task, restarts from a checkpoint and unresolved credentials are left alone.
void JobMgr::cleanupStdErr() {
    const StepVars &v = step_->stepVars();
    Credential *cred = job_->credential();
    if (!masterTask_ || (v.flags & StepVars::RESTART_FROM_CKPT) || !cred || !cred->resolved() ||
        v.error.empty() || v.error == "/dev/null")
        return;
    // A relative name is taken from the initial directory: "/home/u" and "job.err" give
    // "/home/u/job.err".
    string path = v.error.c_str()[0] == '/' ? v.error : v.iwd + "/" + v.error;
    // With the user's whole identity: nothing is removed that the user
    // could not have opened and removed. The name removed is the one
    // checked: its directory is opened once, the file in it is examined
    // through its own descriptor, and the name goes only while it still
    // names that file (a link is left: its name is not the file examined).
    EffectiveUser::UserScope user(*cred);
    if (!user.ok()) return;
    int slash = path.rfind('/');
    // In "/home/u/job.err" the last slash is at 7, giving directory "/home/u" and name "job.err".
    // For "/job.err" it is at 0, and the directory has to be "/" instead of an empty string.
    string dirName = slash > 0 ? path.substr(0, slash) : string(slash == 0 ? "/" : ".");
    string name = path.substr(slash + 1);
    int dir = ::open(dirName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps it from waiting for
    // a writer if the name is a FIFO.
    int fd =
        dir < 0 ? -1 : openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        int err = errno;
        dprintfx(D::ALWAYS, "%s cleanupStdErr: cannot stat %s. rc=%d errno=%d [%s]\n",
                 Starter::step_id, path.c_str(), -1, err, strerror(err));
        if (fd >= 0) ::close(fd);
        if (dir >= 0) ::close(dir);
        return;
    }
    ::close(fd);
    if (S_ISREG(st.st_mode) && st.st_size == 0) {
        dprintfx(D::ALWAYS, "%s cleanupStdErr: removing %s.\n", Starter::step_id, path.c_str());
        struct stat now;
        int err = 0;
        // Looks at the name again without following a link. Device and inode together identify a
        // file, so both must match the one examined above before the name is removed.
        if (fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
            err = errno;
        else if (now.st_dev != st.st_dev || now.st_ino != st.st_ino)
            err = ESTALE;  // the name was given to another file meanwhile
        else if (unlinkat(dir, name.c_str(), 0) != 0)
            err = errno;
        if (err) {
            dprintfx(D::ALWAYS, "%s cleanupStdErr: Error removing %s. rc=%d errno=%d [%s]\n",
                     Starter::step_id, path.c_str(), -1, err, strerror(err));
        }
    }
    ::close(dir);
}

// Brings a step whose starter died to its end: it settles a status, restores the saved state and
// runs the epilogs still pending. No prolog or task is started again.
int JobMgr::jobRecovery() {
    dprintfx(D::ALWAYS, "%s Starter is running in recovery mode.\n", Starter::step_id);
    statusMgr_.stepInitialization();
    env_.initTaskEnv(step_);
    // A step that had already been ended keeps the status it has. Otherwise state 1 is rejected
    // and any other state is vacated.
    if (!statusMgr_.terminated()) {
        if (statusMgr_.state() == 1)
            statusMgr_.stepTerminated(
                catalog(19, 53,
                        "%s: The Tarv_starter process terminated before the job step completed. "
                        "The job step is rejected.\n",
                        programName_),
                Status::STATUS_REJECTED);
        else
            statusMgr_.stepTerminated(
                catalog(19, 34,
                        "%s: The Tarv_starter process terminated before the job step completed. "
                        "The job step is vacated.\n",
                        programName_),
                Status::STATUS_VACATED);
    }
    statusMgr_.restore();
    // With no program configured the epilog is marked complete, so that its pending test below is
    // false and the environment is not restored for nothing.
    if (epilogPath().empty()) statusMgr_.epilogComplete(string());
    if (ueEpilogPath().empty()) statusMgr_.ueEpilogComplete(string());
    if ((statusMgr_.epilogPending() || statusMgr_.ueEpilogPending()) &&
        env_.restore(statusFile_.get()) != 0)
        dprintfx(D::ALWAYS, "Environement restore failed, attempting epilogs anyway\n.");
    Credential *cred = job_->credential();
    if (statusMgr_.ueEpilogPending()) {
        // The user environment epilog is dropped when the user cannot be verified or the needed
        // credentials cannot be fetched. The tests stop at the first failure, so nothing is
        // requested for an unverified uid.
        if (!cred || cred->verifyUid() != 0 ||
            ((cred->flags() & (0x1 | 0x4 | 0x1000)) && !fetchCredentials())) {
            statusMgr_.ueEpilogComplete(string());
        } else {
            string extra;
            // Weaker than the failures above: the problem is recorded, but the epilog stays
            // pending and cleanupJob still runs it.
            if (cred->authorized(extra) != 0 || cred->setCredentials() != 0) {
                statusMgr_.setCredentialProblem();
                statusMgr_.setMessage(cred->errorMsg(), 2);
            }
        }
    }
    cleanupJob();
    return 0;
}

// Takes over the descriptor and closes it without starting a task, so the caller must not use it
// afterwards. The second argument is ignored.
void JobMgr::runSlaveTask(int fd, int) {
    close(fd);
}

void JobMgr::taskExit(StarterProcess *p) {
    purgeFinished(p);
    removeProcess(p);
    dprintfx(D::ALWAYS, "%s %s Task process (%d) exited, process_count=%d.\n", Starter::step_id,
             jobType(), static_cast<int>(p->pid()), processCount());
    if (processCount() == 0) exitTimer_.cancel();
    statusMgr_.taskCompleted(p);
    // Called before retire, while p still belongs to this handler; taskCompletes then decides
    // without needing the process.
    taskEnded(p);
    retire(p);
    taskCompletes();
}
