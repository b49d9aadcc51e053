// The full job list the central manager asks for (SendAllJobs), and the
// fair-share table with it.
#include "runtime/base/Log.h"
#include "runtime/stream/ZqStream.h"
#include "schedd/LmDaemon.h"
#include "schedd/RouteWords.h"
#include "schedd/ScheddJob.h"

int LmDaemon::sendAllJobs(ZqStream &stream) {
    static const char *const label = "int LmDaemon::sendAllJobs(ZqStream&)";
    // The tree lock only while the list is made; each job is routed under
    // its own shared lock, its reference keeping it if it leaves meanwhile.
    std::vector<ScheddJob *> jobs = registry_.builtInSchedulerJobs(label);
    const uint32_t saved = stream.routeContext;
    stream.encode();
    for (ScheddJob *record : jobs) {
        record->ShareLock(label);
        stream.routeContext = ScheddRoute::ALL_JOBS_TO_CM;
        Element *const job = record->job();
        (void)stream.route(job);  // a broken stream fails the trailer after
        record->UnLock(label);
        record->rel_jobRef(label);
    }
    stream.routeContext = saved;
    sendFairShareTable();
    return static_cast<int>(jobs.size());
}
