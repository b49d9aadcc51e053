// The step transactions this daemon serves: JobStart (3) from the
// job-queue daemon that owns the step, SendJobStep (88) from the step's
// own starter and AvailableStarter (129) from a pool starter.
#pragma once

#include "startd/commands/StartdTransActions.h"

class Job;
class StartdStep;

// JobStart: one job; the answer is one int (1 accepted, 2 ignored, -1
// rejected, 0 failed). Only a configured job-queue daemon may send it,
// and only for its own steps. It runs without the global thread control:
// the job it decodes is its own, and the rest works on the step's own
// files and the daemon's locked tables.
class JobStartInboundTransaction : public InboundStartd {
  public:
    using InboundStartd::InboundStartd;
    int commandFilter() override;
    void set_thread_control() override;
    void do_command() override;

  private:
    // The machine the peer proved (empty: none).
    string sender_;
};

// SendJobStep: the starter names its step and gets the step's job.
// Only the starter the daemon launched for that step may ask, over the
// Unix socket (the filter refuses every other connection).
class SendJobStepInboundTransaction : public InboundStartd {
  public:
    using InboundStartd::InboundStartd;
    int commandFilter() override;
    void do_command() override;
};

// AvailableStarter: a pool starter announces its pid and waits for a step.
// Only over the Unix socket, from the very process it names, and only a
// pool starter this daemon spawned; nothing is answered.
class AvailableStarterInboundTransaction : public InboundStartd {
  public:
    using InboundStartd::InboundStartd;
    void do_command() override;
};
