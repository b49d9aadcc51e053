// RegisterScheduler (202): a scheduler registers for this daemon's events,
// or unregisters, as a user the connection proved who is an administrator.
// The change is kept in the registration file and passed on (210) to the
// job-queue daemon of every connected machine. EventQueueDisabled (225): a
// registered scheduler stopped taking events; it is told once that this
// daemon is up, and its queue is disabled in memory.
//   Reply to 202: 0 done, 1 the user is not valid on this host, 2 not an
//   administrator, 3 no registration of that id to unregister, -1 the
//   request could not be read.
#pragma once

#include "runtime/net/TransAction.h"

class RmRegistrationParms;
class SchedulerRegistration;
class ZqStream;

class RmRegistrationInboundTransaction : public ZqUserCommand {
  public:
    using ZqUserCommand::ZqUserCommand;
    void do_command() override;

  private:
    int serve(SchedulerRegistration *reg, bool &passOn, bool &unregister);
};

class EventQueueDisabledInboundTransaction : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

// Reads a registration request: the parameters, then the registration
// (each for the caller to deallocate); false, with nothing to free, when
// either cannot be read.
bool readRegistrationRequest(ZqStream &s, RmRegistrationParms *&parms, SchedulerRegistration *&reg);

// Queues a SchedulerRegistrationCmd holding reg with the action (1 register,
// 2 unregister) to the job-queue daemon of every connected machine.
void passRegistrationOn(SchedulerRegistration *reg, int action);
