// The job-queue daemon's side of a step start, as a stand-in: it builds a
// job whose one step is assigned to this machine and sends it to an
// execution daemon with JobStart (3), reading the daemon's answer.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class Job;

namespace standin {
struct StartOrder {
    // The job-queue daemon the job names (the step id begins with it).
    std::string scheddHost = "localhost";
    int jobNumber = 1;
    int stepNumber = 0;
    int64_t dispatchTime = 1000;
    int jobKey = -1;
    int jobType = 0;      // 1 parallel, 2 PVM, 3 NQS
    // The step's SMT request (0 off, 1 on, 2 as is) and node usage (2 and
    // 3 keep the node to the step).
    int smt = 2;
    int nodeUsage = 0;
    bool checkpointable = false;
    std::string className = "small";
    // The machine the step is assigned to (empty: no machine at all).
    std::string machine;  // "." names this host's machine ("localhost")
    // Leave the job without a step.
    bool noStep = false;
    // An id of the step's own instead of host.job.step.
    std::string stepId;
    // Steps the job carries ahead of the ordered one (numbered just below
    // it), as a start order of a job's later step carries them.
    int stepsBefore = 0;
    // The job's owner (none: a job without a credential) and the step's
    // program, for a real starter.
    std::string user;
    std::string executable = "/bin/true";
    std::vector<std::string> arguments;
    std::string iwd = "/tmp";
    // The step's task CPU and wall-clock limits in seconds (-1: none).
    int64_t taskCpuSoft = -1;
    int64_t taskCpuHard = -1;
    int64_t wallClockSoft = -1;
    int64_t wallClockHard = -1;
    // A parallel step (jobType 1): a second task of this many instances,
    // task ids 0 up, on the order's machine; the master task's instance
    // bound to masterMachine (empty: to no machine); MPICH sets the step
    // variables' MPICH flag.
    int parallelInstances = 0;
    std::string masterMachine;
    bool mpich = false;
    // The step's network statements, and its tasks that carry network
    // table rows: per machine (a machine of the step), the task ids of the
    // instances it runs.
    struct Network {
        std::string name = "sn";
        uint64_t networkId = 5;
        int key = 3;
        int instances = 1;
        int adapterKind = 0;
    };
    std::vector<Network> networks;
    std::vector<std::pair<std::string, std::vector<int>>> parallelTasks;
    // The execution daemon times the wall-clock limits.
    bool wallClockEnforced = false;
};

// The job the order carries, with a reference (label "standin start
// order") for the caller.
Job *buildOrderJob(const StartOrder &order);

// The step id the order carries.
std::string stepIdOf(const StartOrder &order);

// Sends the order to the daemon's stream port on 127.0.0.1; the daemon's
// answer, or kNoAnswer when none came (the connection was closed).
inline constexpr int kNoAnswer = -1000;
int sendJobStart(int port, const StartOrder &order);

// The same order as a start order down the tree: a hierarchical message
// (103) from the job-queue daemon (originator "localhost", fan-out
// fanout) whose destinations are the machines named, received here as the
// node of that index. Sent from the address from; the daemon's answer (1
// the order was taken) or kNoAnswer.
struct TreeOrder {
    std::vector<std::string> destinations{"localhost"};
    int node = 0;
    int fanout = 2;
    std::string from = "127.0.0.1";
    std::string originator = "localhost";
};
int sendStartOrder(int port, const StartOrder &order, const TreeOrder &tree);
// The same to the execution daemon of host (over machine authentication
// when the process installed it); tree.from is not used.
int sendStartOrderTo(const std::string &host, int port, const StartOrder &order,
                     const TreeOrder &tree);
}  // namespace standin
