/*
 * Listens in the background and, for each event request, decodes the event, writes one line about
 * it to the events file and then answers 0 or stalls. readEvent builds the object from the type
 * code on the wire, and eventLine turns it into text. Registering with the resource manager is a
 * separate step that only passes on the id, address and port given at construction.
 */
#include "testing/SchedulerStandin.h"

#include <chrono>
#include <thread>

#include "runtime/model/Job.h"
#include "runtime/model/Machine.h"
#include "runtime/model/RmEvents.h"
#include "runtime/model/Step.h"
#include "runtime/stream/ZqStream.h"
#include "runtime/sync/Thread.h"

namespace standin {
namespace {
constexpr int kRmApiEvent = 203;
constexpr int kProtocolVersion = 210;

std::string jobLine(Job *job) {
    std::string line = job->id().c_str();
    JobStep::Cursor at = nullptr;
    for (Step *s = job->getFirstJobStep(at); s; s = job->getNextJobStep(at))
        line += std::string(" ") + s->id().c_str();
    return line;
}

// The machines named become known here, as a scheduler keeps them: the
// steps of later events name their machines.
std::string hostsLine(const MachineRouter &router) {
    std::string line;
    for (const string &h : router.hosts()) {
        line += (line.empty() ? "" : " ") + std::string(h.c_str());
        Machine::add_machine(h);
    }
    return line;
}

// Reads one event; null, with why, when the request is not one.
RmEvent *readEvent(ConnectionStream &c, std::string &why) {
    c.decode();
    // The type code precedes the event's content and decides which class is created to decode the
    // rest.
    int type = 0;
    if (!c.route(type)) {
        why = "no type code";
        return nullptr;
    }
    auto *event = dynamic_cast<RmEvent *>(Context::allocate_context(type));
    if (!event) {
        why = "type " + std::to_string(type) + " is no event";
        return nullptr;
    }
    // The reference is taken before decoding. On success it passes to the caller, who must release
    // it under the same label; on failure it is released below.
    event->get_ref("readEvent");
    const bool read = event->routeFastPath(c);
    // An event that decodes still counts as unreadable when the request cannot be finished after
    // it. The two cases give different reasons in why.
    if (!read || !c.skipRequest()) {
        why = std::string(read ? "the request does not end after " : "cannot read ") +
              event->type_name();
        event->rel_ref("readEvent");
        return nullptr;
    }
    return event;
}
}  // namespace

// The casts rely on eventType matching the object's class, so a new kind needs a case with the
// right type. Where nothing is known about the event, such as an add without a job, the line is
// the event name alone. For the machine list kinds the call also makes the named machines known in
// this process.
std::string eventLine(RmEvent &e) {
    std::string about;
    switch (e.eventType) {
        case RmEventKind::JobAdd:
            if (Job *job = static_cast<AddJobRmEvent &>(e).job()) about = jobLine(job);
            break;
        case RmEventKind::JobDelete: about = static_cast<DeleteJobRmEvent &>(e).jobId.c_str(); break;
        case RmEventKind::JobStateChange: {
            auto &c = static_cast<JobStateChangeRmEvent &>(e);
            // A step host.1.0 in state 8 gives "host.1.0 8" after the event name.
            about = std::string(c.stepId.c_str()) + " " + std::to_string(c.state);
            break;
        }
        case RmEventKind::AllJobs:
            for (Job *job : static_cast<AllJobsRmEvent &>(e).jobs())
                about += (about.empty() ? "" : " ") + std::string(job->id().c_str());
            break;
        case RmEventKind::UpdateStep:
            if (Step *s = static_cast<UpdateStepRmEvent &>(e).step())
                about = std::string(s->id().c_str()) + " " + std::to_string(s->state());
            break;
        case RmEventKind::JobIdChanged:
            about = static_cast<JobIdChangedRmEvent &>(e).oldJobId.c_str();
            break;
        // These four kinds are read through the same class, as they all carry a machine list.
        case RmEventKind::MachineConfig:
        case RmEventKind::MachineUpdate:
        case RmEventKind::AllMachines:
        case RmEventKind::MachineUpdateAdapter:
            about = hostsLine(static_cast<MachineConfigRmEvent &>(e).machines);
            break;
        case RmEventKind::MachineDown:
            about = static_cast<MachineDownRmEvent &>(e).machineName.c_str();
            break;
        case RmEventKind::JobMgrUp:
            about = static_cast<JobMgrUpRmEvent &>(e).machineName.c_str();
            break;
        case RmEventKind::JobMgrDown:
            about = static_cast<JobMgrDownRmEvent &>(e).machineName.c_str();
            break;
        default: break;
    }
    std::string line = e.eventName();
    return about.empty() ? line : line + " " + about;
}

SchedulerStandin::SchedulerStandin(const std::string &id, const std::string &address, int port,
                                   const std::string &eventsPath, Mode mode)
    : id_(id), address_(address), events_(eventsPath), port_(port) {
    Listener l;
    l.role = "scheduler";
    l.port = port;
    const std::string events = eventsPath;
    // Captures copies of the path and the mode instead of this, so the callback, which runs on the
    // listener's threads, needs none of the object's members.
    l.answer = [events, mode](ConnectionStream &c, int number) {
        // Requests with another number are read to their end and leave no event line from here.
        if (number != kRmApiEvent) return readToEnd(c);
        std::string why;
        // Read as a daemon reads a request of this release.
        PeerScope scope(nullptr, kProtocolVersion);
        RmEvent *event = readEvent(c, why);
        if (!event) {
            record(events, "unreadable event: " + why);
            return false;
        }
        // Recorded before the answer goes out, so a sender that has its 0 can count on the record
        // call having been made. A stalled scheduler's events are recorded as well.
        record(events, eventLine(*event));
        // Released before the stall, because the loop below is never left.
        event->rel_ref("readEvent");
        if (mode == Stall) {
            // Holds the connection unanswered until the sender gives up.
            for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
        }
        return answerInts(c, {0});
    };
    // Comes last, when the role, port and callback it is given are complete.
    listener_ = std::make_unique<BackgroundListener>(address, l, eventsPath);
}

// Does not look at listening(), so a test that needs its events received has to check that itself.
int SchedulerStandin::registerWith(const ZqrResMgrTarget &resmgr) const {
    return zqr_register_scheduler(resmgr, string(id_.c_str()), string(address_.c_str()), port_);
}

int SchedulerStandin::unregisterFrom(const ZqrResMgrTarget &resmgr) const {
    return zqr_unregister_scheduler(resmgr, string(id_.c_str()));
}

}  // namespace standin
