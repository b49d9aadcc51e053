// The job-queue daemon's command table: the 74 transaction numbers it
// serves, each with its registered name and inbound class.
#pragma once

#include "runtime/sync/Semaphore.h"
#include "schedd/commands/ScheddTransActions.h"

constexpr int kScheddCommandCount = 74;

// Fills the process's command table; answers the number of entries made.
int registerScheddCommands();

// A job sent from another cluster. Its list of remote jobs being received
// keeps one remote job from being accepted twice at once.
class RemoteJobInboundTransaction : public PendingCommand<InboundTransAction> {
  public:
    using PendingCommand<InboundTransAction>::PendingCommand;
    struct InboundRemoteJobList {
        // Creates the list's lock on the first call; true once it exists.
        static bool init();
        static Semaphore *lock();
    };
};
