// ScheddJobStartOrder: the start order of a step as this daemon sends it
// down the tree of execution daemons. It holds a reference on the step
// while set; the scale-across form carries the job and credential maps of
// the step cluster it is for. The execution daemons that could not be
// reached come back to reportFailure, which resets or rejects the step on
// them.
#pragma once

#include "runtime/model/HierarchicalData.h"

class LmStep;

// Whether the failures a payload of step carries may be acted on: those the
// daemon found itself, or a report (HierarchicalFailure) whose sender is one
// of the step's machines. sender names who reported.
bool failureReportFromStepMachine(LmStep *step, string &sender);

class ScheddJobStartOrder : public JobStartOrder {
  public:
    // The start-order factory of this daemon (JobStartOrder::_allocFcn).
    static JobStartOrder *allocScheddJobStartOrder(int orderFlag);

    explicit ScheddJobStartOrder(int orderFlag) : JobStartOrder(orderFlag) {}
    ~ScheddJobStartOrder() override;

    LmStep *step() const { return step_; }
    void setStep(LmStep *step);
    string clusterName;

    int encode(ZqStream &s) override;
    void reportFailure() override;

  private:
    // Null for an order read from the wire (a failure report of a node).
    LmStep *step_ = nullptr;
};
