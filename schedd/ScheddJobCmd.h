// ScheddJobCmd: a tree command of this daemon (remove files, kill, verify,
// vacate, complete, preempt, resume, ...) as the runtime carries it to a
// list of execution daemons. A tree command does nothing where it is
// delivered in this daemon; the machines it could not reach come back to
// reportFailure, which acts by the command's code.
#pragma once

#include "runtime/model/HierarchicalData.h"

class ScheddJobCmd : public HierJobCmd {
  public:
    // The job-command factory of this daemon (HierJobCmd::_allocFcn).
    static HierJobCmd *allocScheddJobCmd();

    void reportFailure() override;

    // Which re-delivery of an undelivered kill this command is (0: none);
    // this daemon's own, never on the wire.
    int redelivery = 0;
};
