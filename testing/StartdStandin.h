// The execution daemon as the starter sees it, for the starter's tests and
// benchmark: a scratch site (configuration with the communication, execute
// and log directories, the prolog and epilog settings and the programs'
// directory), a listener on the daemon's Unix path and on its TCP port that
// serves what a starter sends (AvailableStarter 129, SendJobStep 88,
// StarterStatus 63, UserTasksTerminated 117) and records each, the
// starter started as root, and the requests the daemon sends a starter
// (JobStepCmd 128, any other table entry) and signals.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/base/String.h"
#include "runtime/model/Rusage.h"
#include "runtime/net/ConnectionStream.h"
#include "runtime/process/Process.h"
#include "runtime/sync/Semaphore.h"
#include "testing/ReservedPort.h"

class Job;

namespace standin {

// What a test step is made of.
struct StarterStepShape {
    std::string user;  // the job's owner
    int number = 1;    // job number
    std::string iwd = "/tmp";
    std::string input = "/dev/null";
    std::string output = "out";
    std::string error = "err";
    std::string shell;  // empty: /bin/sh
    std::string executable = "/bin/true";
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    std::string umask;  // nine-character permission text
    // ZqLimit resource, hard, soft.
    struct Limit {
        int resource;
        long long hard, soft;
    };
    std::vector<Limit> limits;
    int notification = 3;     // no start mail
    int credentialFlags = 0;  // 0x1, 0x4 or 0x1000: fetched again (81)
    int jobType = 0;          // Step::SERIAL, Step::PARALLEL, ...
};

// The step id of a shape's job: "<host>.<number>.0".
std::string starterStepId(const StarterStepShape &shape);
// The job of a shape, with this machine in its step's machine list.
Job *buildStarterJob(const StarterStepShape &shape);

// One status a starter reported.
struct StatusReport {
    std::chrono::steady_clock::time_point at;  // when it arrived
    std::string stepId;
    int state = -1;
    int completionCode = 0;
    std::vector<std::string> messages;
    Rusage jobUsage;
    Rusage starterUsage;
};

class StartdStandin {
  public:
    // The Unix listener serves on the private
    // directory of the communication directory, the TCP one on 127.0.0.1.
    // starter and checkpriv are the programs, linked into the site's bin/;
    // the site is made in base.
    StartdStandin(const std::string &starter, const std::string &checkpriv,
                  const std::string &prefix = "starter-site", const std::string &base = "/tmp");
    ~StartdStandin();
    StartdStandin(const StartdStandin &) = delete;
    StartdStandin &operator=(const StartdStandin &) = delete;

    bool ready() const { return ready_; }
    const std::string &dir() const { return dir_; }
    std::string comm() const { return dir_ + "/comm"; }
    std::string execute() const { return dir_ + "/execute"; }
    std::string bin() const { return dir_ + "/bin"; }
    std::string logBase() const { return dir_ + "/log/StarterLog"; }
    int tcpPort() const { return port_.port(); }
    // The job-queue side (SendExecutable 59, SendCredentials 81), on every
    // address.
    int scheddPort() const { return scheddPort_.port(); }

    // The configuration, with extra lines (JOB_PROLOG = ..., ...).
    void configure(const std::string &extra = "");
    // The administrator the starter runs as (root unless set): the private
    // socket directory, the daemon's socket and the log directory become
    // that user's. False when the user is unknown.
    bool setAdministrator(const std::string &user);
    // Stops serving on the Unix path (the starter then falls back to TCP).
    void closeUnixListener();
    // A step the daemon hands out for SendJobStep (88), by the id of the
    // job's first step; kept by the stand-in.
    void offer(Job *job);
    // The next status of that state is read, recorded as "held status
    // <state>" and left unanswered until releaseStatus(), when its
    // connection is dropped: the starter has to send it again.
    void holdStatus(int state);
    void releaseStatus();

    // Starts the starter (as root) with its arguments after the program
    // name; the pid, or negative.
    pid_t startStarter(const std::vector<std::string> &args);
    // The same for a starter the caller reaps itself (several at once).
    pid_t launchStarter(const std::vector<std::string> &args);
    // The exit code of the starter once it ended (128 + signal when
    // killed), -1 when it did not within timeoutMs.
    int exitCode(long timeoutMs);
    int signalStarter(int sig);
    pid_t starterPid() const { return starterPid_; }
    std::string starterLog() const;

    // JobStepCmd (128) with job to the starter's transaction socket; the
    // acknowledgement, or -1000.
    int sendJobStep(pid_t starter, Job *job);
    // Opens a connection to the starter's transaction socket (null when it
    // cannot).
    std::unique_ptr<ConnectionStream> connectStarter(pid_t starter);

    // What was received.
    std::vector<StatusReport> statuses();
    int count(const std::string &event);
    // Waits (bounded) until event was recorded n times; true then.
    bool waitFor(const std::string &event, int n = 1, long timeoutMs = 30000);
    // The states of the statuses in arrival order.
    std::vector<int> states();
    std::vector<std::string> events();

  private:
    void serve(int fd);
    // The job whose first step has that id, with a reference, or null.
    Job *offeredJob(const std::string &stepId);
    void acceptLoop(int listenFd);
    void record(const std::string &event);

    std::string dir_;
    bool ready_ = false;
    std::string admin_ = "root";
    ReservedPort port_;
    ReservedPort scheddPort_;
    int scheddFd_ = -1;
    int unixFd_ = -1;
    int tcpFd_ = -1;
    std::vector<std::thread> accepters_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
    std::vector<StatusReport> statuses_;
    std::map<std::string, Job *> offered_;
    int heldState_ = -1;
    bool released_ = false;
    pid_t starterPid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

}  // namespace standin
