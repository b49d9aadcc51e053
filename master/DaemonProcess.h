// DaemonProcess: one daemon the master supervises (one slot of the
// master's table): its program, log and core directory from the
// configuration, its restart count and limit, its run flag, and the thread
// that starts it, waits for its end and restarts it. The object lives while
// the table or its supervising thread holds a reference.
#pragma once

#include <mutex>
#include <vector>

#include "runtime/base/String.h"
#include "runtime/config/Keyword.h"
#include "runtime/process/Process.h"
#include "runtime/sync/Semaphore.h"

// What a supervising thread ends with.
enum daemon_term_rc { DAEMON_STOPPED = 0, DAEMON_SPAWN_FAILED = 1, DAEMON_TOO_MANY_RESTARTS = 2 };

class DaemonProcess : public Process {
  public:
    ~DaemonProcess() override;

    // A new object of the slot's class (reference count 0); null for an
    // index outside 0 to 5.
    static DaemonProcess *allocateDaemonProcess(int index);

    // 1 when the daemon can be started, -1 otherwise (logged).
    virtual int validate();
    // Starts the process; its pid, or a negative value.
    virtual int spawn();
    int get_ref(const char *label);
    int rel_ref(const char *label);
    int display_ref();

    void startDaemonThread();
    static void startDaemon(void *daemon);
    daemon_term_rc runDaemon();
    void endDaemon(daemon_term_rc result);

    // Validates again under the daemon's lock (the parameters are read
    // afresh) and, when valid, sends SIGHUP to a running process.
    int revalidate();
    // Under the daemon's lock: run flag 0 and SIGTERM when it runs.
    void stop();
    // Waits for the end of the process stopped last.
    void waitForExit();
    // Under the daemon's lock: a positive restart count is lowered.
    void decrementRestartCount();

    const string &name() const { return name_; }
    const string &program() const { return program_; }
    const string &log() const { return log_; }

  protected:
    DaemonProcess();
    // The communication directory and the restart limit; the subclasses
    // add their name, program, log and core directory.
    virtual void configParms();
    void exec_failure() override;
    // Reads program, log and core directory from the daemon's keywords.
    void configFrom(const char *name, Kw programKw, Kw logKw, Kw coreKw);
    std::vector<string> baseArguments();
    // Spawns the program with argv; the exit event is posted at its end.
    int spawnWith(const std::vector<string> &argv);

    string name_;
    string program_;
    string log_;
    string coreDir_ = string("/tmp");
    string comm_;
    int restartLimit_ = 0;

  private:
    int validateProgram();

    std::mutex refLock_;
    int refCount_ = 0;
    // The daemon's lock: run flag, restart count, pid and parameters.
    Semaphore lock_{1, 0};
    Event exitEvent_;
    int runFlag_ = 1;
    int restartCount_ = 0;
};

class CMProcess : public DaemonProcess {
  protected:
    void configParms() override;
};

class ScheddProcess : public DaemonProcess {
  protected:
    void configParms() override;
};

class StartdProcess : public DaemonProcess {
  public:
    int validate() override;
    int spawn() override;

  protected:
    void configParms() override;

  private:
    int drained_ = 0;
};

class KbddProcess : public DaemonProcess {
  protected:
    void configParms() override;
};

class RegMgrProcess : public DaemonProcess {
  protected:
    void configParms() override;
};

class ResMgrProcess : public DaemonProcess {
  protected:
    void configParms() override;
};

// Only validated, with the execution daemon: the starter's program and log.
class StarterProcess : public DaemonProcess {
  protected:
    void configParms() override;
};
