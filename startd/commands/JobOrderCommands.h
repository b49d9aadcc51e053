// The job-queue daemon's orders about one of its steps on this machine:
// KillJob (53), VerifyJob (55), VacateJob (56), JobPreempt (95) and
// JobResume (96). Only the step's own job-queue daemon may give them; an
// order for a step of another is refused and its connection closed.
#pragma once

#include "runtime/base/String.h"
#include "startd/commands/StartdTransActions.h"

// Answers 1 when the step's status file exists; the step is killed as
// removed whatever became of the answer.
class KillJobCommand : public InboundStartd {
  public:
    using InboundStartd::InboundStartd;
    void do_command() override;
};

// Answers 1 (active under that dispatch), 2 (ended under it) or 0; an
// active step the job-queue daemon knows under another dispatch is killed.
class VerifyJobCommand : public InboundStartd {
  public:
    using InboundStartd::InboundStartd;
    void do_command() override;
};

// Answers 1 when the step is active or ended here, else -1.
class VacateJobCommand : public InboundStartd {
  public:
    using InboundStartd::InboundStartd;
    void do_command() override;
};

// No answer.
class JobPreemptCommand : public InboundStartd {
  public:
    using InboundStartd::InboundStartd;
    void do_command() override;
};

class JobResumeCommand : public InboundStartd {
  public:
    using InboundStartd::InboundStartd;
    void do_command() override;
};
