// A scheduler outside the system as the resource manager and the job-queue
// daemons see it: it registers through the client interface, listens on
// its address and port on threads of the test, and records every event
// (RmApiEvent, 203) it is sent as one line in its events file:
//   <event name> <what it is about>
// for example "ZQR_JOB_ADD_EVENT host.1 host.1.0", "ZQR_JOB_DELETE_EVENT
// host.1@host", "ZQR_JOB_STEP_STATE_CHANGE_EVENT host.1.0 8",
// "ZQR_ALL_JOBS_EVENT host.1 host.2", "ZQR_ALL_MACHINES_EVENT m1 m2",
// "ZQR_JOB_MGR_UP_EVENT m1". Each event is answered 0, except by a
// stalled scheduler, which reads its events and never answers.
#pragma once

#include <memory>
#include <string>

#include "runtime/client/SchedulerRegistrationClient.h"
#include "testing/ManagerStandin.h"

class RmEvent;

namespace standin {

class SchedulerStandin {
  public:
    enum Mode { Answer, Stall };
    SchedulerStandin(const std::string &id, const std::string &address, int port,
                     const std::string &eventsPath, Mode mode = Answer);

    bool listening() const { return listener_ && listener_->listening(); }
    // The resource manager's answer (kZqrNoAnswer when none came).
    int registerWith(const ZqrResMgrTarget &resmgr) const;
    int unregisterFrom(const ZqrResMgrTarget &resmgr) const;
    const std::string &events() const { return events_; }

  private:
    std::string id_, address_, events_;
    int port_;
    std::unique_ptr<BackgroundListener> listener_;
};

// The line a scheduler records for the event.
std::string eventLine(RmEvent &event);

}  // namespace standin
