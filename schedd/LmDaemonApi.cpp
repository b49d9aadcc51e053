// The notices to an interactive job's launcher: queued on the submitting
// machine's API queue (the job's API port), sent by the queue's thread.
// The callers hold the step lock.
#include "runtime/base/Log.h"
#include "runtime/model/Job.h"
#include "runtime/model/Machine.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/process/Routes.h"
#include "schedd/LmDaemon.h"
#include "schedd/commands/ApiNoticeOutbound.h"

namespace {
// Queues t on the job's API queue; false when there is no such route.
bool queueApiNotice(QelEventOutboundTransaction *t, ZqMachine *machine, int port) {
    t->get_ref("queueApiNotice");
    const int queued = Routes::queueTransaction(machine->name(), "API", port, t, ZQ_SOCKET_STREAM,
                                                ZQ_ROUTE_API);
    t->rel_ref("queueApiNotice");
    return queued != 0;
}
}  // namespace

void LmDaemon::tellAPI(ScheddStep *record) {
    LmStep *step = record->step();
    if (!step) return;
    Job *job = step->job();
    const string host = job ? job->submitHost() : string();
    ZqMachine *machine = host.empty() ? nullptr : Machine::get_machine(host);
    if (!machine) {
        dprintfx(D::ALWAYS, "tellAPI: Unable to send state %s to %s.\n",
                 Step::stateName(step->state()), host.c_str());
        return;
    }
    if (queueApiNotice(new QelEventOutboundTransaction(record, *this, machine), machine,
                       job->apiPort()))
        dprintfx(D::JOBFLOW, "tellAPI: Sent state %s to %s.\n", Step::stateName(step->state()),
                 host.c_str());
    else
        dprintfx(D::ALWAYS, "tellAPI: Unable to send state %s to %s.\n",
                 Step::stateName(step->state()), host.c_str());
}

void LmDaemon::tellISS(ScheddStep *record) {
    LmStep *step = record->step();
    if (!step) return;
    Job *job = step->job();
    const string host = job ? job->submitHost() : string();
    ZqMachine *machine = host.empty() ? nullptr : Machine::get_machine(host);
    if (!machine) {
        dprintfx(D::ALWAYS, "tellISS: Unable to queue APINotifyOutboundTx to %s.\n", host.c_str());
        return;
    }
    if (queueApiNotice(new APINotifyOutboundTransaction(record, *this, machine), machine,
                       job->apiPort()))
        dprintfx(D::JOBFLOW, "tellISS: Sending APINotifyOutboundTx to %s.\n", host.c_str());
    else
        dprintfx(D::ALWAYS, "tellISS: Unable to queue APINotifyOutboundTx to %s.\n", host.c_str());
}
