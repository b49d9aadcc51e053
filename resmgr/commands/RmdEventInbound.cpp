/*
 * Takes in one job event per request and carries it into the job and step store. readRmEvent
 * builds the event from its type code and leaves it with one reference, do_command acknowledges
 * it, and applyRmEvent picks the store call by kind. do_command drops the reference on each path
 * after a successful read.
 */
#include "resmgr/commands/RmdEventInbound.h"

#include <cerrno>

#include "resmgr/JobStepStore.h"
#include "resmgr/ResMgrDaemon.h"
#include "runtime/base/Log.h"
#include "runtime/model/RmEvents.h"
#include "runtime/stream/ZqStream.h"

namespace {
constexpr const char *kFn = "virtual void RmdEventInboundTransaction::do_command()";

// Cuts at the first '@': "a.12@b" gives "a.12", and an id without one comes back whole.
string beforeAt(const string &id) {
    const char *text = id.c_str();
    const char *at = strchr(text, '@');
    return at ? string(text, static_cast<int>(at - text)) : id;
}

// The event of a received type code; null for a code that is no event.
RmEvent *allocateEvent(int type) {
    // The code comes from the peer and may name a Context that is no event; such an object is
    // freed here.
    Context *made = Context::allocate_context(type);
    auto *event = dynamic_cast<RmEvent *>(made);
    if (!event && made) made->deallocate();
    return event;
}
}  // namespace

void applyRmEvent(JobStepStore &store, RmEvent &event) {
    // The casts below rely on eventType agreeing with the event's real class.
    switch (event.eventType) {
        case RmEventKind::JobAdd:
            if (Job *job = static_cast<AddJobRmEvent &>(event).job()) store.addJob(job);
            break;
        case RmEventKind::JobDelete:
            store.deleteJob(beforeAt(static_cast<DeleteJobRmEvent &>(event).jobId));
            break;
        case RmEventKind::JobStateChange:
            store.changeStepState(static_cast<JobStateChangeRmEvent &>(event));
            break;
        case RmEventKind::AllJobs:
            // Jobs are updated one by one; stored jobs absent from the list are not removed by
            // this loop.
            for (Job *job : static_cast<AllJobsRmEvent &>(event).jobs()) store.updateJob(job);
            break;
        case RmEventKind::UpdateStep:
            if (Step *step = static_cast<UpdateStepRmEvent &>(event).step())
                store.updateStep(step);
            break;
        case RmEventKind::JobIdChanged: {
            auto &changed = static_cast<JobIdChangedRmEvent &>(event);
            store.changeJobMgr(beforeAt(changed.oldJobId), changed.jobManager);
            break;
        }
        default: break;
    }
}

RmEvent *readRmEvent(ZqStream &s) {
    int type = 0;
    if (!s.route(type)) {
        dprintfx(D::ALWAYS, "%s: unable to receive event type\n", kFn);
        return nullptr;
    }
    RmEvent *event = allocateEvent(type);
    // The reference is taken before decoding, so that a failed read can let go of the event
    // through rel_ref.
    if (event) event->get_ref(kFn);
    if (!event || !event->routeFastPath(s)) {
        dprintfx(D::ALWAYS, "%s: unable to receive event data\n", kFn);
        if (event) event->rel_ref(kFn);
        return nullptr;
    }
    return event;
}

void RmdEventInboundTransaction::do_command() {
    dprintfx(D::GENERAL, "Receiving RM API event\n");
    stream_->decode();
    RmEvent *event = readRmEvent(*stream_);
    if (!event) {
        status_ = 0;
        return;
    }
    stream_->encode();
    int ack = 0;
    if (!stream_->route(ack) || !stream_->endofrecord(1)) {
        dprintfx(D::GENERAL, "%s: unable to send the ack for the resource manager event data\n",
                 kFn);
        // If the ack cannot be sent the event is dropped unapplied, so the store changes only
        // after the reply went out.
        event->rel_ref(kFn);
        status_ = 0;
        return;
    }
    if (ResMgrDaemon *d = ResMgrDaemon::theResMgr) applyRmEvent(d->store(), *event);
    dprintfx(D::GENERAL, "%s: received event %s\n", kFn, event->eventName());
    event->rel_ref(kFn);
}
