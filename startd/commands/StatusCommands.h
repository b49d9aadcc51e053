// The step-status transactions this daemon serves: JobStatus (63) and
// UserTasksTerminated (117) from a step's starter, both also during the
// shutdown; RmStartdFiles (17) and CompleteJob (89) from the step's
// job-queue daemon.
#pragma once

#include "startd/commands/StartdTransActions.h"

class StartdStep;

// The starter's whole step; only this machine's Status is taken from it.
class StatusUpdateInboundTransaction : public AlwaysAdmitted<InboundUserCmd> {
  public:
    using AlwaysAdmitted<InboundUserCmd>::AlwaysAdmitted;
    void do_command() override;
};

// The user's tasks of the step have ended; answered 1 at once.
class UserTasksTerminatedInboundTransaction : public AlwaysAdmitted<InboundStartd> {
  public:
    using AlwaysAdmitted<InboundStartd>::AlwaysAdmitted;
    void do_command() override;
};

// The job-queue daemon has the step's end: its terminated files go. No
// answer.
class RmStartdFilesInboundTransaction : public InboundStartd {
  public:
    using InboundStartd::InboundStartd;
    void do_command() override;

  private:
    string stepId_;
};

// The job-queue daemon asks for a step's end: 1 active (the starter is
// told), 2 already ended (its end reported again), 0 unknown.
class CompleteJobInboundCommand : public InboundStartd {
  public:
    using InboundStartd::InboundStartd;
    void do_command() override;

  private:
    string stepId_;
};

// Whether the proved sender is the step's own job-queue daemon; when it
// is not, the refusal is logged (what: the log's prefix) and the
// connection is closed.
bool fromOwningSchedd(InboundTransAction &t, const string &stepId, const char *what);

// Whether the connection's peer is the process (or, over TCP, this
// machine) that runs the step's starter.
bool fromStepStarter(InboundTransAction &t, StartdStep *step);
