/*
 * Adds a flag word and the move-spool step count to the runtime's job and carries them through the
 * job-queue record. Encoding puts them after the base job's data, fetch hands them out as elements
 * and insert stores them back; other specifications go to the base class. A separate scan of the
 * steps answers the notification question.
 */
#include "schedd/LmJob.h"

#include "runtime/base/Log.h"
#include "schedd/RouteWords.h"

namespace {
[[maybe_unused]] const bool registered = [] {
    register_specification_name(ZQ_JobFlags, "ZQ_JobFlags");
    register_specification_name(ZQ_JobMoveSpoolStepCount, "ZQ_JobMoveSpoolStepCount");
    return true;
}();

const char *const kEncodeName = "virtual int LmJobStructure::encode(ZqStream&)";
const char *const kFetchName = "virtual Element* LmJobStructure::fetch(ZQ_Specification)";
}  // namespace

int LmJobStructure::encode(ZqStream &s) {
    int ok = Job::encode(s);
    // A failed base encode leaves here too, so the two fields never follow a broken record.
    if (!ok || s.routeContext != ScheddRoute::JOB_QUEUE) return ok;
    return route_variable(s, ZQ_JobFlags, kEncodeName) &&
           route_variable(s, ZQ_JobMoveSpoolStepCount, kEncodeName);
}

Element *LmJobStructure::fetch(ZQ_Specification spec) {
    Element *found = nullptr;
    if (spec == ZQ_JobFlags)
        found = Element::allocate_int64(static_cast<int64_t>(jobFlags));
    else if (spec == ZQ_JobMoveSpoolStepCount)
        found = Element::allocate_int(moveSpoolStepCount);
    else
        found = Job::fetch(spec);
    if (!found)
        dprintfx(0x20082, 31, 4,
                 "%1$s: 7628-568 %2$s is returning a NULL element for specification %3$s(%4$ld)\n",
                 programName(), kFetchName, specification_name(spec), static_cast<long>(spec));
    return found;
}

int LmJobStructure::insert(ZQ_Specification spec, Element *v) {
    // The runtime's own fields keep its answer, so that a value that does
    // not fit fails the reading instead of passing unnoticed.
    if (spec != ZQ_JobFlags && spec != ZQ_JobMoveSpoolStepCount) return Job::insert(spec, v);
    ElementHolder value(v);
    if (!v) return 1;
    if (spec == ZQ_JobFlags) {
        int64_t flags = 0;
        // An element that does not convert leaves the flags as they were. The casts here and in
        // fetch are inverse, so a word with its top bit set travels as a negative number and comes
        // back unchanged.
        if (v->to_int64(flags)) jobFlags = static_cast<uint64_t>(flags);
    } else {
        v->to_int(moveSpoolStepCount);
    }
    return 1;
}

Job *LmJob::createLmJob() {
    return new LmJob;
}

int LmJob::jobNotification() {
    JobStep::Cursor cursor = nullptr;
    for (Step *step = getFirstJobStep(cursor); step; step = getNextJobStep(cursor)) {
        // The first other setting decides: 1, 3, 2 gives 1 at the third step; a job without steps
        // gives 0.
        int notification = step->stepVars().notification;
        if (notification != 1 && notification != 3) return 1;
    }
    return 0;
}
