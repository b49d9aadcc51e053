/*
 * Handles the failures of sending a step's master port down the tree. reportFailure looks the step
 * up by stepId, checks the sender with failureReportFromStepMachine, then walks the error machines
 * and has the daemon reject the step for the first one that qualifies. The record found at the
 * start is held by a reference until the end.
 */
#include "schedd/ScheddMasterPort.h"

#include "runtime/base/Log.h"
#include "runtime/model/Job.h"
#include "runtime/model/Machine.h"
#include "schedd/LmDaemon.h"
#include "schedd/LmStep.h"
#include "schedd/ScheddJobStartOrder.h"
#include "schedd/ScheddStep.h"

namespace {
constexpr const char *kLabel = "MasterPortFailed";
}  // namespace

HierMasterPort *ScheddMasterPort::allocScheddMasterPort() { return new ScheddMasterPort; }

void ScheddMasterPort::reportFailure() {
    LmDaemon *daemon = LmDaemon::theLmDaemon;
    if (!daemon) return;
    ScheddStep *record = daemon->registry().findStep(stepId, kLabel);
    if (!record) {
        dprintfx(D::ALWAYS, "The schedd Step is not found for the step (%s).\n", stepId.c_str());
        return;
    }
    LmStep *step = record->step();
    string sender;
    if (!step) {
        dprintfx(D::ALWAYS, "The Step object is not found for the step (%s).\n", stepId.c_str());
    } else if (!failureReportFromStepMachine(step, sender)) {
        dprintfx(D::ALWAYS,
                 "H_SENDPORT: A failure report for step %s from %s, not one of its machines, is "
                 "ignored.\n",
                 stepId.c_str(), sender.c_str());
    } else {
        string name;
        int code = 0;
        // At most one rejection comes out of a report: an unknown machine or a delivery failure is
        // passed over, and the break follows the first forceReject. With A undelivered and B and C
        // failing otherwise, B's error is the one used.
        for (int i = 0; getErrorMachine(i, name, code); ++i) {
            ZqMachine *m = Machine::get_machine(name);
            if (!m) {
                dprintfx(D::ALWAYS, "The Machine object for machine(%s) is NOT found.\n",
                         name.c_str());
                continue;
            }
            // A machine that took the port but could not hand it on is
            // left to its own report.
            if ((code & HIC_DELIVERY_FAILED) || !step->machineStatus(m)) continue;
            string error;
            HierarchicalData::hicErrorString(code, error);
            dprintfx(D::JOBFLOW, "The Step (%s) is being rejected due to error(%s) on node (%s).\n",
                     stepId.c_str(), error.c_str(), name.c_str());
            string text = string::format(
                "Sending Master Port Hierarchically for Job (%s) is failed due to error (%s) on "
                "(%s).\n",
                step->job() ? step->job()->id().c_str() : "", error.c_str(), name.c_str());
            daemon->forceReject(record, m, text);
            break;
        }
    }
    // Gives back the reference findStep took; the branches above all fall through to here, whether
    // or not the step was rejected.
    record->rel_stepRef(kLabel);
}
