// StarterProcess: one child process of the step (prolog, user-environment
// prolog, privilege check, the master task, epilogs). The type decides
// how the child is set up before its program runs and which exit handler
// of the job manager runs once it has been reaped.
//
// The programs that run as the user (types 1, 3 and 6) are set up in
// execIt: the child connects to the step's child socket while it is still
// root, closes every other descriptor it inherited (which also releases
// the spawning parent at once), takes the user's identity, limits and
// files and executes its program; a failure on the way is reported over
// that connection (StarterFailure, 87) and the child exits with 255.
#pragma once

#include <vector>

#include "runtime/base/String.h"
#include "runtime/process/Process.h"

class JobMgr;
class TaskInstance;

class StarterProcess : public Process {
  public:
    enum process_type {
        PROLOG = 0,
        UE_PROLOG = 1,
        CHECK_PRIV = 2,
        PROGRAM = 3,
        TASK = 4,
        EPILOG = 5,
        UE_EPILOG = 6,
        CKPT_STARTER = 7,
        HALT = 8,
    };

    StarterProcess(int type, JobMgr *mgr, TaskInstance *instance = nullptr);
    ~StarterProcess() override;

    int type() const { return type_; }
    const string &name();
    TaskInstance *instance() const { return instance_; }
    bool startupFailed() const { return startupFailed_; }
    void setStartupFailed() { startupFailed_ = true; }
    bool runsAsUser() const {
        return type_ == UE_PROLOG || type_ == PROGRAM || type_ == TASK || type_ == UE_EPILOG;
    }

    // Signals the child's process group (the child alone when it leads
    // none), SIGCONT first unless sig is SIGCONT.
    int signalProcessGroup(int sig);

    // The user-environment prolog's output: the read end of its pipe,
    // read as data arrives; each whole line goes to the job manager.
    int initPipe();
    int pipeWriteEnd() const { return pipe_[1]; }
    void closePipeWrite();
    void readPipe();

    // The job manager lists a child once its start has returned; an end
    // reaped while the start was still under way is handled from here.
    void listed();

    // The parent's view of the program it executes (for messages).
    string commandText;
    // A task on a passed connection: descriptors 0 to 2 are that
    // connection, or (an MPICH task started without it) the step's standard
    // files are opened in append mode.
    bool stdioPassed = false;
    bool appendStdFiles = false;

    using Process::argvArray;
    using Process::envArray;
    using Process::programPath;

  protected:
    int initialize() override;
    int execIt() override;
    void terminated() override;

  private:
    int type_;
    JobMgr *mgr_;
    TaskInstance *instance_;
    string name_;
    bool startupFailed_ = false;
    int pipe_[2] = {-1, -1};
    std::vector<char> buffer_;
    size_t used_ = 0;
    bool pipeAtEnd_ = false;
    bool exited_ = false;
    bool skipping_ = false;
    bool listed_ = false;
    bool endedUnlisted_ = false;
    void ended();
};
