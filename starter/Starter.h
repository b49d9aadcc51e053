// Starter: the step starter's process object. The execution daemon starts
// one per job step; it runs as root with the administrator's effective
// identity, obtains its step (at once with -s, or later as JobStepCmd),
// creates the job manager that fits the step and then lives in the
// single-threaded dispatcher until the job manager ends the process.
// Starter::theStarter gives the rest of the program access to it.
#pragma once

#include <sys/types.h>

#include <memory>

#include "runtime/base/String.h"
#include "runtime/net/ListenInfo.h"
#include "runtime/net/MachineQueue.h"
#include "runtime/process/SingleThread.h"
#include "runtime/process/Timer.h"
#include "runtime/process/ZqSingleNetProcess.h"
#include "runtime/sync/Semaphore.h"

class Job;
class JobMgr;
class Starter;
class Step;

class OrphanTimerEvent : public SynchronizationEvent {
  public:
    explicit OrphanTimerEvent(Starter *owner) : owner_(owner) {}
    void post_ready() override;

  private:
    Starter *owner_;
};

class Starter : public ZqSingleNetProcess {
  public:
    // The outcome of the last transaction sent (returnCode).
    static constexpr int kSent = 0;
    static constexpr int kFailed = 1;
    static constexpr int kRetryOverTcp = 2;
    // The protocol the execution daemon must start us with.
    static constexpr int kStartdProtocol = 211;

    explicit Starter(int kind);
    ~Starter() override;

    static Starter *theStarter;
    // The prefix of most log lines: "<Uninitialized Job>" until a step is
    // known, then its short id.
    static const char *step_id;

    int initialize(int argc, char **argv) override;
    void config() override;
    void init_params() override;
    void set_sigs() override;
    void startThreads() override;
    void exit(int status) override;
    void usage() override;

    const char *netprocessUnixPath() override { return unixPath_.c_str(); }
    const char *myDCEName() override { return "Tarv_starter_DCE"; }
    void form_logfilename(string &name) override;
    uint64_t get_debugflags() override;
    long get_max_log_size() override;
    int get_max_logbuffer_size() override;
    int get_trunc_on_open() override;
    int transactionOrigin() override { return 5; }
    void init_printer(int level) override;
    // Machine authentication as the daemons install it: the job-queue
    // daemon of another machine serves the step's executable and
    // credentials only over it.
    void do_sec_setup() override;
    void init_userid();
    void check_orphan();
    void enableOrphanTimer();

    void set_reconfig_adapters() override { reconfigAdapters_ = 1; }
    void clear_reconfig_adapters() override { reconfigAdapters_ = 0; }
    int get_reconfig_adapters() override { return reconfigAdapters_; }
    void set_dynamic_adapters() override { dynamicAdapters_ = 1; }
    void clear_dynamic_adapters() override { dynamicAdapters_ = 0; }
    int get_dynamic_adapters() override { return dynamicAdapters_; }

    void handleSigquit() override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;
    void handleSigtstp() override;
    void handleSigusr1() override;
    void handleSigusr2() override;
    void handleSigcont() override;

    // Sends t to the local execution daemon: over its Unix path as the
    // administrator, then over its TCP port; true when it finally failed.
    bool enqueueToStartd(OutboundTransAction *t);
    // Sends t to the job-queue daemon of the job (host from the job); the
    // return code tells the outcome.
    void enqueueToSchedd(OutboundTransAction *t, const string &host);
    // Serves the dispatcher until t has left its queue (sent or given up).
    void waitUntilSent(OutboundTransAction *t);
    int returnCode() const { return returnCode_; }
    void setReturnCode(int rc) { returnCode_ = rc; }

    // The child socket of the step (its children's start-up failure
    // reports); 0, or 1 with the message in error.
    int childListenSocket(Step *step, string &error);
    const string &childSocketPath() const { return childSocketPath_; }
    // The socket through which the execution daemon passes connections of
    // the step's tasks (a parallel step's); 0, or 1 with the message.
    int enableBaseUnixSocket(string &error);
    void closeBaseUnixSocket();
    // Makes the calling process (a forked child) the administrator for
    // good; 0, or nonzero on failure.
    int setTarwUid();
    void jobLimitExceeded(int type);
    void assignJob(Job *job);
    void processJob();

    JobMgr *jobMgr() const { return jobMgr_; }
    // The job: the job manager's once it exists.
    Job *job() const;
    int networkCount() const { return networkCount_; }
    void setNetworkCount(int n) { networkCount_ = n; }
    // The configured communication directory (COMM).
    string configuredComm();
    // The pid of the execution daemon that started us (our parent at start).
    pid_t startdPid() const { return parentAtStart_; }

  private:
    void reportCommDirError();
    void setCoreDumpHandlers();
    void removeLogFile();
    void startBaseUnixConnection();
    void receiveOpenSocket(int connection, int command);
    int baseUnixSocket_ = -1;
    string baseUnixPath_;

    int networkCount_ = -1;
    Timer orphanTimer_;
    OrphanTimerEvent orphanEvent_{this};
    JobMgr *jobMgr_ = nullptr;
    Job *job_ = nullptr;
    string protocolVersion_;
    bool protocolGiven_ = false;
    string stepId_;
    string commOption_;
    bool commGiven_ = false;
    string logFileName_;
    int recovery_ = 0;
    UnixListenInfo childListen_;
    string childSocketPath_;
    string unixPath_;
    int returnCode_ = 0;
    int reconfigAdapters_ = 0;
    int dynamicAdapters_ = 0;
    pid_t parentAtStart_ = 0;
    MachineQueue *startdUnixQueue_ = nullptr;
    MachineQueue *startdTcpQueue_ = nullptr;
};
