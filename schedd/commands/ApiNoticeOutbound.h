// The notices an interactive job's launcher (its API listener, at the
// submitting machine's API port) gets of its step: QelEvent (29, the
// step's state) and APINotify (29, the same notice where the launcher's
// own machine lets go of the step). Each carries the job id, the step id
// and the step (no credential travels with a step), and is tried three
// times at most. An APINotify that ends, delivered or not, forces the
// step's removal on the launcher's machine when that machine is one of
// the step's.
#pragma once

#include "schedd/OutboundStepTransAction.h"

class LmDaemon;
class ScheddJob;
class ZqMachine;

class QelEventOutboundTransaction : public OutboundStepTransAction {
  public:
    // machine: the submitting machine whose API queue carries it.
    QelEventOutboundTransaction(ScheddStep *step, LmDaemon &daemon, ZqMachine *machine);
    ~QelEventOutboundTransaction() override;
    void do_command() override;
    int reInit(int attempts) override;

    static constexpr int kMaxTries = 2;

  protected:
    LmDaemon &daemon_;
    ScheddJob *job_;
    ZqMachine *machine_;
    int port_;
};

class APINotifyOutboundTransaction : public QelEventOutboundTransaction {
  public:
    using QelEventOutboundTransaction::QelEventOutboundTransaction;
    ~APINotifyOutboundTransaction() override;
};
