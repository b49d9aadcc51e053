// The three requests a task of a parallel step (or a spawner run in one)
// sends to hand its connection to the step's starter: PassOpenSocketStartd
// (76), SpawnParallelTaskManager (130) and SpawnMpichParallelTaskCmd (167).
// The daemon serves none of them itself: it passes the open connection,
// with the request's code as the command word, to the starter of the
// named step, and only when the requester is a process of that step.
#pragma once

#include "runtime/base/String.h"
#include "startd/commands/StartdTransActions.h"

class PassSocketInbound : public InboundUserCmd {
  public:
    void do_command() override;

  protected:
    PassSocketInbound(ZqStream &stream, Machine *peer, int code, const char *received,
                      const char *traced);

  private:
    int code_;
    const char *received_;
    const char *traced_;
    string stepId_;
};

// Answers int 1 before the hand-over.
class PassOpenSocketCommand : public PassSocketInbound {
  public:
    PassOpenSocketCommand(ZqStream &stream, Machine *peer);
};

class SpawnParallelTaskManagerInboundTransaction : public PassSocketInbound {
  public:
    SpawnParallelTaskManagerInboundTransaction(ZqStream &stream, Machine *peer);
};

class SpawnMpichParallelTaskInboundTransaction : public PassSocketInbound {
  public:
    SpawnMpichParallelTaskInboundTransaction(ZqStream &stream, Machine *peer);
};
