// StarterProcess: one Tarv_starter launched by this daemon, with the reaper
// thread that waits for its end, hands the end to the starter table and
// deletes the object.
#pragma once

#include <vector>

#include "runtime/base/String.h"
#include "runtime/process/Process.h"
#include "runtime/sync/Semaphore.h"

class StarterProcess : public Process {
  public:
    // The protocol the starter is told to speak.
    static constexpr const char *kStarterProtocol = "211";

    StarterProcess(const string &stepId, int checkpointEnv);
    ~StarterProcess() override;

    // The starter's command line for a step (recovery adds "-r"; an empty
    // stepId gives the pool form): "Tarv_starter" "-p" "211" ["-s" id]
    // "-c" comm ["-C" dir].
    static std::vector<string> commandLine(const string &stepId, bool recovery,
                                           const string &comm, const string &starterDir);
    // Spawns the starter for the step (no step: the pool form); its pid,
    // or -1. A step's work is counted for the shutdown; the reaper thread
    // is started.
    int exec_starter(const string &program, const string &comm, const string &starterDir);
    // The same with -r: a starter that takes up a step whose starter ended
    // without reporting its end.
    int exec_recover_starter(const string &program, const string &comm, const string &starterDir);
    // Gives the running pool starter of that pid its step, counted as step
    // work from now on; the pid, or -1 when it is no longer running.
    static int assignJobStep(int pid, const string &stepId);
    // Sends sig to every starter still running (taken over ones too).
    static void signalAll(int sig);
    // Sends sig to the starter of that pid (ours, or one taken over from
    // a previous daemon and watched); -ESRCH when it is neither (or no
    // longer running), which also covers pids 1 and below.
    static int signalStarter(int pid, int sig);
    // Starters still running.
    static int running();
    // Whether pid is a starter of ours launched for that step (it may ask
    // for its step before the step has its pid).
    static bool isStarterOf(int pid, const string &stepId);

  protected:
    // In a forked child: root as the effective user, or the spawn stops.
    int initialize() override;

  private:
    void starterWait();
    static void reaper(void *process);

    Event exitEvent_;
    string stepId_;
    int checkpointEnv_;
    bool recovery_ = false;
};
