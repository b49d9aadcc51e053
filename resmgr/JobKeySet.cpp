/*
 * Routes the two fields of a job-key set untagged, the name before the range start, with the same
 * calls for reading and writing. Each result is logged, and a failed name stops the range start
 * from being routed.
 */
#include "resmgr/JobKeySet.h"

#include "runtime/base/Log.h"
#include "runtime/model/Types.h"
#include "runtime/stream/ZqStream.h"

namespace {
constexpr const char *kRouteFn = "virtual int JobKeySet::routeFastPath(ZqStream&)";

// Hands ok back unchanged, so calls can be chained with &&.
int routed(int ok, const char *field, ZQ_Specification spec) {
    if (ok)
        dprintfx(D::ROUTE, "%s: Routed %s (%ld) in %s\n", programName(), field,
                 static_cast<long>(spec), kRouteFn);
    else
        dprintfx(0x83, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", programName(),
                 specification_name(spec), static_cast<long>(spec), kRouteFn);
    return ok;
}
}  // namespace

int JobKeySet::routeFastPath(ZqStream &s) {
    return routed(s.route(_name), "_name", ZQ_JobKeySetName) &&
           routed(s.route(_job_key_range_start), "_job_key_range_start", ZQ_JobKeySetRangeStart);
}
