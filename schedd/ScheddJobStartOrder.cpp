/*
 * Sends a step's start order to the execution daemons and settles what comes back when machines
 * fail it. On the way out, setStep holds the step and encode writes the order, adding the maps of
 * one cluster for a scale-across step. On the way back, reportFailure finds the step again by
 * stepId, since an order read from the wire has no step pointer. It acts on a report only when
 * failureReportFromStepMachine accepts where it came from.
 */
#include "schedd/ScheddJobStartOrder.h"

#include "runtime/base/Log.h"
#include "runtime/model/Job.h"
#include "runtime/model/Machine.h"
#include "runtime/net/TransAction.h"
#include "runtime/stream/ZqStream.h"
#include "runtime/sync/Thread.h"
#include "schedd/LmDaemon.h"
#include "schedd/LmStep.h"
#include "schedd/ScheddMachine.h"
#include "schedd/ScheddStep.h"

namespace {
constexpr const char *kStepLabel = "void ScheddJobStartOrder::setStep(LmStep*)";
constexpr const char *kFailedLabel = "HierarchicalJobStartFailed";

int routeBuffer(ZqStream &s, int spec, std::vector<char> &buffer) {
    int code = spec;
    return s.route(code) && s.routeBytes(buffer);
}
}  // namespace

bool failureReportFromStepMachine(LmStep *step, string &sender) {
    auto *report = dynamic_cast<InboundTransAction *>(Thread::origin_thread()->currentTransaction());
    // With no inbound transaction current on the thread, the failure was found here, so it is
    // accepted even when step is null; callers test step before they ask.
    if (!report) {
        sender = "this daemon";
        return true;
    }
    Machine *peer = report->peer();
    sender = peer ? peer->name() : string("an unknown machine");
    ZqMachine *m = peer ? Machine::get_machine(peer->name()) : nullptr;
    return step && m && step->machineStatus(m) != nullptr;
}

JobStartOrder *ScheddJobStartOrder::allocScheddJobStartOrder(int orderFlag) {
    return new ScheddJobStartOrder(orderFlag);
}

ScheddJobStartOrder::~ScheddJobStartOrder() {
    if (step_) step_->rel_ref("virtual ScheddJobStartOrder::~ScheddJobStartOrder()");
}

void ScheddJobStartOrder::setStep(LmStep *step) {
    // The new reference is taken before the old one is dropped: setting the same step again takes
    // a count of 1 to 2 and back to 1, where the other order would pass through 0 and could free
    // the step.
    if (step) step->get_ref(kStepLabel);
    if (step_) step_->rel_ref(kStepLabel);
    step_ = step;
}

int ScheddJobStartOrder::encode(ZqStream &s) {
    if (!step_) return JobStartOrder::encode(s);
    // The job takes each step's shared lock itself while it writes it: a
    // second shared hold here would wait behind a writer queued between
    // the two, and that writer behind the first (a status report stuck for
    // good). The cluster buffers are read under the lock of their own.
    int ok = JobStartOrder::encode(s);
    if (ok && step_->isScaleAcross() && !clusterName.empty()) {
        Semaphore &lock = step_->stepLock();
        lock.pr();
        dprintfx(D::MULTICLUSTER, "%s: Routing buffers for scale across step %s.\n",
                 "virtual int ScheddJobStartOrder::encode(ZqStream&)", step_->id().c_str());
        LmStep::ClusterCursor cursor = nullptr;
        // The loop stops at the first cluster of that name; one without an attribute or maps adds
        // nothing and leaves ok as it was. A failed write also leaves through the loop, not by a
        // return, so that the lock is released below.
        for (ZqMCluster *c = step_->firstStepCluster(cursor); c && ok;
             c = step_->nextStepCluster(cursor)) {
            if (!(c->name() == clusterName)) continue;
            LmClusterAttribute *attribute = step_->clusterAttribute(cursor);
            if (attribute && attribute->jobMap)
                ok = routeBuffer(s, JSO_SPEC_JOB_MAP, *attribute->jobMap);
            if (ok && attribute && attribute->credMap)
                ok = routeBuffer(s, JSO_SPEC_CREDENTIAL_MAP, *attribute->credMap);
            break;
        }
        lock.v();
    }
    return ok;
}

void ScheddJobStartOrder::reportFailure() {
    LmDaemon *daemon = LmDaemon::theLmDaemon;
    if (!daemon) return;
    // findStep hands back a reference. The paths past the null test all end at the rel_stepRef at
    // the bottom, so an early return added between them would leak it.
    ScheddStep *record = daemon->registry().findStep(stepId, kFailedLabel);
    if (!record) {
        dprintfx(D::ALWAYS, "The schedd Step is not found for the step (%s).\n", stepId.c_str());
        return;
    }
    LmStep *step = record->step();
    // A report from a node counts only when that node is one of the step's
    // machines, and only for the step's machines.
    auto listed = [&](ZqMachine *m) { return m && step->machineStatus(m) != nullptr; };
    string sender;
    if (!step) {
        dprintfx(D::ALWAYS, "The Step object is not found for the step (%s).\n", stepId.c_str());
    } else if (!failureReportFromStepMachine(step, sender)) {
        dprintfx(D::ALWAYS,
                 "H_JOB_START: A failure report for step %s from %s, not one of its machines, is "
                 "ignored.\n",
                 stepId.c_str(), sender.c_str());
    } else {
        string name;
        int code = 0;
        // Machines with the delivery bit set are dequeued in this pass; the next pass rejects the
        // step for the first other error and stops. With A undelivered and B and C refusing, A is
        // dequeued, B causes the one forceReject and C is passed over.
        record->Lock(kFailedLabel);
        for (int i = 0; getErrorMachine(i, name, code); ++i) {
            if (!(code & HIC_DELIVERY_FAILED)) continue;
            ZqMachine *m = Machine::get_machine(name);
            if (!m) {
                dprintfx(D::ALWAYS, "The Machine object for machine(%s) is NOT found.\n",
                         name.c_str());
                continue;
            }
            if (!listed(m)) continue;
            // The cast holds because installScheddModel makes the Machine factory build
            // ScheddMachine objects.
            record->dequeueStep(static_cast<ScheddMachine *>(m), step->machineStatus(m));
            dprintfx(D::JOBFLOW, "H_JOB_START: Step %s is idle again on %s.\n", stepId.c_str(),
                     name.c_str());
        }
        record->UnLock(kFailedLabel);
        for (int i = 0; getErrorMachine(i, name, code); ++i) {
            ZqMachine *m = Machine::get_machine(name);
            if ((code & HIC_DELIVERY_FAILED) || !listed(m)) continue;
            string error;
            HierarchicalData::hicErrorString(code, error);
            dprintfx(D::JOBFLOW, "The Step (%s) is being rejected due to error(%s) on node (%s).\n",
                     stepId.c_str(), error.c_str(), name.c_str());
            string text = string::format("Hierarchical Job Start error (%s) for Job (%s) on (%s).\n",
                                         error.c_str(), step->job() ? step->job()->id().c_str() : "",
                                         name.c_str());
            daemon->forceReject(record, m, text);
            break;
        }
    }
    record->rel_stepRef(kFailedLabel);
}
