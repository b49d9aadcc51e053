// The job-queue daemon's side of a step's reports, as a stand-in in the
// test process: it listens on the job-queue daemon's stream port, records
// every JobStatus (63) and AcctUpdate (60) an execution daemon sends and
// answers each as the test scripts it. The test speaks the job-queue
// daemon's own requests about steps, RmStartdFiles (17), CompleteJob (89)
// and a tree command, with the functions below.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runtime/stream/ZqStream.h"
#include "testing/JobStartStandin.h"
#include "testing/ManagerStandin.h"

namespace standin {
class StatusSink {
  public:
    // How a report is answered: an acknowledgement, or no answer and the
    // connection dropped (kClose).
    static constexpr int kClose = -1000;

    // Listens on 127.0.0.1:port; every report is recorded in eventsPath as
    //   "63 <step id> <state name> ack <answer>", followed by " message
    //   <text>" when the status carries messages (the first), and " smt
    //   <state>" when its SMT state is not 2 (not supported), and a line
    //   "networks <n>" after an answer of 99,
    //   "60 <step id> <state name> utime <seconds> events <n> ack <answer>",
    //   "102 <step id> <machine> <error code>" for each destination a tree
    //   command failed at (HierarchicalFailure),
    //   "158 <step id> <machine>=<state name> ... ack <answer>" for a
    //   tree's status (HierarchicalStatus), and
    //   "160 <step id> <machine>=<usage events> ... ack <answer>" for its
    //   accounting; "166 <step id> <message>" for an MPICH step a starter
    //   asks to end (MpichTerminateStep, not answered); "158" and "160" in place of the state name script
    //   their answers.
    StatusSink(int port, const std::string &eventsPath);
    bool listening() const { return listener_ && listener_->listening(); }

    // The answer to a status of the step in that state (the name, such as
    // "RUNNING"; "*" matches every state); 1 unless set. The first
    // answer set for the step and state is used once, then the next one.
    void answer(const std::string &stepId, const std::string &state, int ack);
    // The answer to the step's AcctUpdate; 1 unless set.
    void answerUsage(const std::string &stepId, int ack);
    // SendJobStep (88) from a master starter is answered with the job of
    // this order (the flag 1, the job, then the starter's ack is read);
    // without one the request is not answered.
    void serveJob(const StartOrder &order);

  private:
    struct Script;
    std::shared_ptr<Script> script_;
    std::unique_ptr<BackgroundListener> listener_;
};

// RmStartdFiles (17) to the daemon's stream port from 127.0.0.1; whether
// it was sent.
bool sendRmStartdFiles(int port, const std::string &stepId);
// A tree command (code, such as 55 verify) for the step of that dispatch
// time, as a hierarchical message (103) whose one destination is this
// machine ("localhost", the originator too), with the order's own signal
// value when given and the preempt flag; whether the daemon took it.
bool sendTreeCommand(int port, const std::string &stepId, int code, int64_t dispatchTime,
                     const int *value = nullptr, int preempt = 0);
// A job-queue daemon's order about one step: KillJob (53), VerifyJob (55,
// with the dispatch time), VacateJob (56), JobPreempt (95) or JobResume
// (96), sent from the address from. The daemon's answer, kNoReply when
// none came; 0 for 95 and 96 once the daemon read the order and closed the
// connection.
struct StepOrder {
    int code = 53;
    std::string stepId;
    int dispatchTime = 0;
    std::string from = "127.0.0.1";
};
int sendStepOrder(int port, const StepOrder &order);
// CompleteJob (89): the daemon's answer, or kNoReply when none came.
inline constexpr int kNoReply = -1000;
int sendCompleteJob(int port, const std::string &stepId);
// The master task's port and host as a hierarchical message (103, the
// payload delivered on arrival) to this machine; whether the daemon took it.
bool sendMasterPort(int port, const std::string &stepId, int masterPort,
                    const std::string &masterHost);
// InitiateExec (64) from the address from: the daemon's answer, or
// kNoReply.
int sendInitiateExec(int port, const std::string &stepId, const char *from = "127.0.0.1");
// A hierarchical message (103) whose body, after the header, the writer
// gives: the daemon's answer (kNoReply when none came) and whether it
// closed the connection after answering.
struct CommuniqueReply {
    int answer = kNoReply;
    bool closed = false;
};
CommuniqueReply sendCommuniqueBody(int port, const std::function<bool(ZqStream &)> &body);
// A child's report up the tree, HierarchicalStatus (158) or
// HierarchicalAcct (160), sent from the address from with one pair per
// machine (its state; a 160's usage holds one event); truncated ends the
// record before the pairs. The daemon's answer, or kNoReply.
struct TreeReport {
    int code = 158;
    std::string from = "127.0.0.2";
    std::string stepId;
    int64_t dispatchTime = 0;
    std::vector<std::pair<std::string, int>> pairs;
    bool truncated = false;
};
int sendTreeReport(int port, const TreeReport &report);
}  // namespace standin
