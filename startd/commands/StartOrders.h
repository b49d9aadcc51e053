// Start orders that travel down the tree of execution daemons: the payload
// StartdJobStartOrder, delivered on every machine of the step, queues a
// local start (157) on this daemon's own queue, which cuts the job down to
// this machine, accepts the step and answers through the order's
// completion word. HierarchicalMessageCmd (103) is admitted only from a
// configured job-queue daemon or from the execution daemon of a
// configured machine passing the order on.
#pragma once

#include <vector>

#include "runtime/model/HierarchicalData.h"
#include "runtime/net/HierarchicalCommunique.h"
#include "runtime/net/TransAction.h"

class Job;
class StartdStep;

class StartdJobStartOrder : public JobStartOrder {
  public:
    using JobStartOrder::JobStartOrder;
    static JobStartOrder *allocStartdJobStartOrder(int flag);
    // The scale-across buffers of a job dispatched across clusters are
    // applied to the order's job; every other field as the base reads it.
    int decode(ZQ_Specification spec, ZqStream &s) override;
    int deliver(Semaphore *done, int &completion, HierarchicalCommunique &communique) override;
};

// Completion words of a delivered start order.
namespace LocalStart {
constexpr int kStarted = 1;
constexpr int kNoJob = 4;
constexpr int kFailed = 128;
constexpr int kRejected = 256;
}  // namespace LocalStart

class LocalJobStartTransaction : public OutboundTransAction {
  public:
    LocalJobStartTransaction(Job *job, Semaphore *done, int &result,
                             HierarchicalCommunique &communique);
    ~LocalJobStartTransaction() override;
    // The id of the step the order names (empty: the job's first step).
    void setOrderedStep(const string &id) { orderedStep_ = id; }
    void do_command() override;
    // Runs beside the transactions that hold the global thread control.
    void set_thread_control() override;
    int reInit(int) override { return kGiveUp; }
    // While the job is encoded for this machine: steps other than the
    // ordered one, machines other than this one, and nodes that run on
    // other machines only, stay out.
    int enableRoute(Element *e) override;

    // The full job encoded for this machine and read back, with one
    // reference for the caller; null on failure. The calling thread runs
    // this transaction (its enableRoute does the cutting).
    Job *trimmed();

  private:
    // Trims the job, takes up its step and sets the completion word; the
    // HIC lock is held for read.
    void run();
    void placeInTree(StartdStep &step);

    Semaphore *done_;
    Job *job_;
    int *result_;
    HierarchicalCommunique &communique_;
    string localName_;
    string orderedStep_;
};

class StartdHierarchicalMessageIn : public HierarchicalMessageIn {
  public:
    using HierarchicalMessageIn::HierarchicalMessageIn;
    int commandFilter() override;
};
