// The arrival of one job from a submit client (JobArrived, 34), the
// daemon's side of the exchange:
//   client: the job (its steps inside)    daemon: [int 1] accepted / [int 0]
//   client: one record per executable, [int JCF flag] (clients above
//           version 99), the job command file when the flag is set
//                                          daemon: [int 1] done / [int 0]
//   client: [int n][n bytes] of delegated credentials (none here)
// A refusal before the first answer leaves nothing of the job in the trees
// or the job queue; a failure after it ends the job again and clears its
// spool files. A job that is kept is reported to the central manager (a
// job of the built-in scheduler) and to the registered schedulers.
//
// The first step stays locked from the moment its files are in until the
// arrival ends.
//
// The arrival runs beside the global thread control: what it works on has
// locks of its own (the job number ledger, the registry's trees and step
// locks, the job queue, the spool's shared syncs), and the user database
// is read through the reentrant calls.
#pragma once

#include "runtime/base/String.h"
#include "runtime/net/TransAction.h"
#include "runtime/process/PendingCommand.h"
#include "runtime/store/JobQueue.h"
#include "schedd/LmDaemon.h"

class LmJob;
class ScheddJob;
class ScheddStep;
class Step;
class ZqStream;

// The label of the arrival's references, locks and traces.
inline constexpr const char *kArrivalLabel = "void LmDaemon::jobArrivedFromSubmit(ZqStream&)";

class JobArrivedInboundTransaction : public WithoutThreadControl<InboundTransAction> {
  public:
    using WithoutThreadControl<InboundTransAction>::WithoutThreadControl;
    void do_command() override;
};

class JobArrival {
  public:
    JobArrival(LmDaemon &daemon, ZqStream &stream);
    // Releases whatever the arrival still holds.
    ~JobArrival();
    JobArrival(const JobArrival &) = delete;
    JobArrival &operator=(const JobArrival &) = delete;

    // Runs the exchange. False when the connection cannot carry another
    // request (the job record did not decode, or the client's records were
    // left half read).
    bool run();

  private:
    bool receiveJob();
    // Validation, registration and the first store; [int 1] or [int 0].
    bool acceptJob();
    // The job and its steps named by this host and the proved number.
    void nameJob(int number);
    // The first step whose program task names an executable the job does
    // not send, or null (also for a job that sends none).
    Step *stepWithoutItsExecutable();
    // A new job's steps are idle: the first that is not, or null.
    Step *firstStepNotIdle();
    // The executables, the JCF flag and the job command file; an
    // interactive job sends none of them and its steps are stamped.
    bool receiveFiles();
    bool receiveJobCommandFile(LmDaemon::SpoolFiles &files);
    // The job as first stored is durable; a failure ends the job ([int 0]).
    bool awaitStoredJob();
    bool lockFirstStep();
    // The credential exchange and the job's submitting credential, which
    // a failed store leaves as the job was stored at its arrival.
    bool takeCredentials();
    void storeCredentials();
    // The central manager and the registered schedulers hear of the job.
    bool announceJob();
    void takeRegisteredSchedulerId();
    void reportToCentralManager();
    void queueJobAddEvent();

    // [int v] and the end of the record; false when it could not be sent.
    bool answer(int v);
    // The job leaves the trees and the job queue again, its spool files
    // first when clearSpool is set.
    void endJob(bool clearSpool);
    // Unlocks the first step and drops its reference.
    void releaseFirstStep();
    // The job is still in the registry's trees (nothing took it out since
    // its arrival put it there).
    bool stillRegistered() const;

    LmDaemon &daemon_;
    ZqStream &stream_;
    LmJob *job_ = nullptr;
    // The records the registry made for the job, with the arrival's
    // references.
    ScheddStep *firstStep_ = nullptr;
    bool firstStepLocked_ = false;
    ScheddJob *record_ = nullptr;
    // The job's first store, durable before the final answer.
    JobQueue::Pending stored_;
    // Cleared where the client's records are left half read.
    bool connectionUsable_ = true;
};
