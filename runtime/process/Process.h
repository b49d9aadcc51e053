// Child processes. A Process object spawns one child: an argument vector,
// an environment, user and group ids and the child's standard descriptors
// (given descriptors, or pipes to the parent). The child leads its own
// process group (or session), gets the default signal state, runs the object's
// initialize hook and then the program. The parent learns of the child's
// end from the process manager, which reaps it (SIGCHLD), records the wait
// status, calls terminated() and posts the exit event.
//
// A child is made by fork, unless the object asks for a direct spawn
// (setDirectSpawn): then the child shares the parent's memory until the
// program runs, on a stack kept for such children, so that its cost
// does not grow with the size and the threads of the parent (a fork copies
// the page tables and holds up every thread that allocates meanwhile) and
// it maps nothing. A direct spawn runs no hooks.
#pragma once

#include <pthread.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "runtime/base/String.h"

class SynchronizationEvent;

class Process {
  public:
    Process();
    virtual ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    // Spawns path with argv (argv[0] included) and, when env is not empty,
    // that environment (otherwise the parent's). exitEvent, when given, is
    // posted once the child has been reaped. The child's pid, or -errno
    // (the errno of a failed exec or set-up step in the child included).
    int spawnve(SynchronizationEvent *exitEvent, const char *path, const std::vector<string> &argv,
                const std::vector<string> &env);
    int spawnv(SynchronizationEvent *exitEvent, const char *path, const std::vector<string> &argv);
    // The same with the arguments listed (ending with a null pointer).
    int spawnl(SynchronizationEvent *exitEvent, const char *path, const char *arg0, ...);
    // Spawns with three pipes: the parent writes the child's standard input
    // and reads its standard output and error (stdinFd, stdoutFd, stderrFd).
    int open(SynchronizationEvent *exitEvent, const char *path, const std::vector<string> &argv);

    // Set before spawning.
    void setIds(uid_t uid, gid_t gid) { uid_ = uid, gid_ = gid; }
    // Set before spawning: the child is made without copying this process.
    // The hooks (initialize, execIt, init_failure, exec_failure) do not run
    // and ids given with setIds refuse the spawn (-EINVAL). With resetIds
    // the child's effective ids become its real ones before the program
    // runs (in a daemon started as root: root, whatever identity the
    // spawning thread has switched to).
    void setDirectSpawn(bool resetIds) { direct_ = true, resetIds_ = resetIds; }
    // Set before spawning: the child leads a session of its own instead of
    // only a process group, so that everything it starts carries its pid as
    // the session id, also after it has ended and its children have been
    // handed to another parent.
    void setNewSession() { newSession_ = true; }
    // Set before open: the three pipes are Unix stream socket pairs, so
    // that the parent's ends take the socket time-outs (SO_RCVTIMEO,
    // SO_SNDTIMEO) a pipe would not; the child reads and writes them as it
    // would pipes.
    void setSocketPipes() { socketPipes_ = true; }
    // The child's descriptors 0, 1 and 2 (-1 leaves the parent's).
    void setStdFds(int in, int out, int err) {
        stdFds_[0] = in, stdFds_[1] = out, stdFds_[2] = err;
    }

    pid_t pid() const { return pid_; }
    // The wait status once reaped, -1 before.
    int waitStatus() const;
    // What the child and its reaped descendants used, as its reaping
    // reported it; zeros before.
    struct rusage usage() const;
    bool reaped() const;
    // Waits for the child's end (bounded: false after timeoutMs when it is
    // positive); true once reaped.
    bool waitForExit(long timeoutMs);
    int stdinFd() const { return pipeFds_[0]; }
    int stdoutFd() const { return pipeFds_[1]; }
    int stderrFd() const { return pipeFds_[2]; }
    // Closes the parent's end of a pipe (0, 1 or 2).
    void closePipe(int which);
    // Hands the parent's end of a pipe over to the caller, who closes it.
    int releasePipe(int which);
    // Copies what a child writes on fd (its standard error) to the log, a
    // line at a time after "label: ", and with toText onto text too, until
    // the end, timeoutMs without a byte (below 0: no limit) or kMaxStdErr
    // bytes, whichever comes first; the rest is left unread.
    static constexpr size_t kMaxStdErr = 64 * 1024;
    static void reportStdErr(int fd, const char *label, int toText, string &text, int timeoutMs);
    // Sends sig to the child's process group; -errno on failure, -ESRCH
    // once the child has been reaped.
    int kill(int sig);

  protected:
    // In the child, before the program runs; nonzero stops the spawn (the
    // child calls init_failure and ends).
    virtual int initialize() { return 0; }
    // In the child: runs the program; returns only on failure.
    virtual int execIt();
    virtual void init_failure() {}
    virtual void exec_failure() {}
    // In the parent, on the reaper's thread, once the child is reaped.
    virtual void terminated() {}

    const char *programPath() const { return path_.c_str(); }
    char *const *argvArray() const { return argvPtrs_.data(); }
    char *const *envArray() const { return envPtrs_.empty() ? nullptr : envPtrs_.data(); }

  private:
    friend class ProcessMgr;
    int spawn(SynchronizationEvent *exitEvent, bool pipes);
    // The direct spawn with the child's standard descriptors: the pid or
    // -errno (of the step in the child that failed included).
    pid_t spawnDirect(const int childEnds[3]);
    [[noreturn]] void runChild(int reportFd, const int childEnds[3]);
    void childEnded(int status, const struct rusage &usage);

    string path_;
    std::vector<std::vector<char>> argvStore_, envStore_;
    std::vector<char *> argvPtrs_, envPtrs_;
    uid_t uid_ = static_cast<uid_t>(-1);
    gid_t gid_ = static_cast<gid_t>(-1);
    int stdFds_[3] = {-1, -1, -1};
    int pipeFds_[3] = {-1, -1, -1};
    bool direct_ = false;
    bool resetIds_ = false;
    bool newSession_ = false;
    bool socketPipes_ = false;
    pid_t pid_ = -1;
    SynchronizationEvent *exitEvent_ = nullptr;
    mutable std::mutex lock_;
    std::condition_variable ended_;
    int status_ = -1;
    rusage usage_{};
    bool reaped_ = false;
};

// The children of the process, by pid. Reaping runs on the manager's
// thread in a daemon (woken by SIGCHLD) or on the dispatcher in a
// single-threaded process; only the pids it spawned are waited for, so a
// child made elsewhere (system, popen) is left to its maker.
class ProcessMgr {
  public:
    static ProcessMgr &instance();

    void setThreaded(bool threaded);
    // A child may have ended; wakes the reaper.
    void childSignal();
    // Reaps every ended child; the number reaped.
    int reap();
    int childCount();

  private:
    friend class Process;
    struct Child {
        Process *process;  // null once the object went away
        bool spawning;     // not reaped until the spawn has finished
    };
    void add(Process *p);
    void spawned(Process *p);
    // Reaps by scanning every child (a child made elsewhere has ended).
    int reapEach(std::unique_lock<std::mutex> &guard);
    // Hands a reaped child's end to its object (unlocking meanwhile).
    void deliver(std::unique_lock<std::mutex> &guard, Process *p, int status,
                 const struct rusage &usage);
    // The spawn failed: the spawner waits for the child itself.
    void abandon(Process *p);
    // The object goes away: its child is still reaped, and a delivery to
    // it running on another thread finishes first.
    void forget(Process *p);
    void startThreadLocked();
    static void threadBody(void *);

    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable delivered_;
    std::map<pid_t, Child> children_;
    Process *delivering_ = nullptr;
    pthread_t deliveringThread_{};
    bool threaded_ = true;
    bool threadRunning_ = false;
    bool signalled_ = false;
};
