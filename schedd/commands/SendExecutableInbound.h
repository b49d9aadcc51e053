// SendExecutable (59): a step's starter fetches the step's spooled
// executable. The answer is [int 1] and the file, or [int 0] when the
// file is missing or cannot be opened. Only a machine the step is
// assigned to is answered. The step's executable lock is held shared
// while the file is sent, so that its removal waits.
#pragma once

#include "runtime/base/String.h"
#include "runtime/net/TransAction.h"

class Step;
class Task;

class SendExecutableInboundTransaction : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;

    // "<spool>/job%06d.ickpt.%d": the job's queue key and the executable
    // index of the step's program task.
    static string executablePath(const string &spool, Step *step);
    // The task whose program the starter fetches: the master task, or the
    // first task of a step without one (a serial step); null for none.
    static const Task *programTask(Step *step);

  private:
    // Answers the status and sends the file; the executable lock is held.
    void sendExecutable(const string &path);

    string stepId_;
};
