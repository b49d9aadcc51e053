// The central manager's job control: JobFlags (4), JobPrio (5), JobRemove
// (6), JobNotRun (65), JobPreempt (95), JobResume (96) and JobTerminate
// (133), each only from the configured central manager as the connection
// proved it: a step's end may not be forged by any other peer. A change is
// stored durably before it is answered, except that preempt and resume
// answer first, as their senders expect.
#pragma once

#include "schedd/commands/ScheddTransActions.h"

class JobFlagsInboundTransaction : public InboundCmTransAction {
  public:
    using InboundCmTransAction::InboundCmTransAction;
    void do_command() override;
};

class JobPrioInboundTransaction : public InboundCmTransAction {
  public:
    using InboundCmTransAction::InboundCmTransAction;
    void do_command() override;
};

class JobRemoveInboundTransaction : public InboundCmTransAction {
  public:
    using InboundCmTransAction::InboundCmTransAction;
    void do_command() override;
};

class JobNotrunInboundTransaction : public InboundCmTransAction {
  public:
    using InboundCmTransAction::InboundCmTransAction;
    void do_command() override;
};

class JobPreemptInboundTransaction : public InboundCmTransAction {
  public:
    using InboundCmTransAction::InboundCmTransAction;
    void do_command() override;
};

class JobResumeInboundTransaction : public InboundCmTransAction {
  public:
    using InboundCmTransAction::InboundCmTransAction;
    void do_command() override;
};

class JobTerminateInboundTransaction : public InboundCmTransAction {
  public:
    using InboundCmTransAction::InboundCmTransAction;
    void do_command() override;
};
