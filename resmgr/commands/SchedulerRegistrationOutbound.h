// SchedulerRegistrationCmd (210) to a job-queue daemon: the registrations
// it is to send its job events to, and what to do with them (0 the whole
// list, 1 register them, 2 unregister them). No reply.
#pragma once

#include "lib/ContextList.h"
#include "runtime/model/SchedulerRegistration.h"
#include "runtime/net/TransAction.h"
#include "runtime/sync/Thread.h"

class SchedulerRegistrationOutboundTransaction : public OutboundTransAction {
  public:
    SchedulerRegistrationOutboundTransaction();
    ~SchedulerRegistrationOutboundTransaction() override = default;

    // Appends reg with a reference of the transaction's own.
    void addSchedulerRegistration(SchedulerRegistration *reg);
    int count() const { return list_.elements.count(); }

    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override;

    int action = 0;

  private:
    ContextList<SchedulerRegistration> list_;
};
