// Job control from API clients on this or another machine: JobIdle (205),
// DeleteJob (204), JobControlSigCmd (220), JobControlResumeCmd (221),
// JobControlPreempt (222), JobCheck (72) and CompleteJob (89). Who may act
// on a job is the user the connection proved, the job's owner or one of
// the cluster's administrators; a user name the request carries decides
// nothing. JobCheck only tells whether a job of that id and submission
// time exists, which any client may ask.
#pragma once

#include "schedd/commands/ScheddTransActions.h"

class JobIdleInboundTransaction : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

class JobDeleteInboundTransaction : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

class JobControlSignalInboundTransaction : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

class JobControlResumeInboundTransaction : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

class JobControlPreemptInboundTransaction : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

class JobCheckInboundTransaction : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

class CompleteJobInboundTransaction : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};
