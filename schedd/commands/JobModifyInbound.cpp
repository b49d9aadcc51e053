/*
 * Applies a modify request from the central manager to the steps it names. The request holds a
 * list of step ids and two parallel lists, change types and values, and every change is tried on
 * each step that is found. Marker bits in a type say which wall clock limits are meant and whether
 * a startd must be told; they are stripped off before the bare type selects the change. Each step
 * is changed in memory under its lock and then stored once. No answer goes back, so failures show
 * only in the log.
 */
#include "schedd/commands/JobModifyInbound.h"

#include <strings.h>

#include <climits>

#include "runtime/base/Log.h"
#include "runtime/model/ModifyParms.h"
#include "runtime/model/Node.h"
#include "runtime/model/Task.h"
#include "runtime/stream/ZqStream.h"
#include "schedd/LmDaemon.h"
#include "schedd/StatusStoreScope.h"
#include "schedd/commands/LockedStep.h"
#include "schedd/commands/StartdOrders.h"

namespace {
constexpr const char *kLabel = "jobModifyCommand->findStep";
// This marker and the two below are bits added to a change's type. They lie above the type numbers
// that applyChange knows, the highest of which is 21, so both fit in one integer.
constexpr int kExtendHard = 0x10000;
constexpr int kExtendSoft = 0x100000;
constexpr int kGang = 0x1000;
// These bits are tested in the step's own flags. The 0x1000 here has the value of kGang but
// belongs to a different word, so the two must not be merged.
constexpr int kDataStageFlags = 0x0800 | 0x1000;
constexpr int kVarsFlag12 = 0x0010;

// The markers of one request; once met they hold for the rest of it.
struct Markers {
    bool hard = false, soft = false, gang = false;
};

// Keeps a limit within the range of int although it is held in 64 bits. A limit of 2147483000
// extended by 1200 seconds would be 2147484200 and is stored as 2147483647.
int64_t narrowed(int64_t v) {
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return v;
}

bool isDataStage(LmStep *step) { return (step->stepVars().flags & kDataStageFlags) != 0; }

// Type 1 or 2: the requirement on every task, the master task of a
// parallel step created with none.
void setConsumable(LmStep *step, const char *name, int64_t amount) {
    UiList<Node>::cursor_t nodeCursor = nullptr;
    while (Node *node = step->nodes().next(nodeCursor)) {
        UiList<Task>::cursor_t taskCursor = nullptr;
        while (Task *task = node->tasks.next(taskCursor)) {
            // The names are compared without regard to case. If a task lists the resource more
            // than once, the last entry found is the one changed.
            ZqResourceReq *found = nullptr;
            UiList<ZqResourceReq>::cursor_t reqCursor = nullptr;
            while (ZqResourceReq *req = task->resourceReqs.next(reqCursor))
                if (strcasecmp(req->name.c_str(), name) == 0) found = req;
            if (found) {
                found->amount = amount;
                dprintfx(D::GENERAL, "MODIFY: Updated %s to %lld for step %s.\n", name,
                         static_cast<long long>(amount), step->id().c_str());
            } else if (!(task->type == Task::MASTER && step->jobType() == Step::PARALLEL)) {
                // Reached only when the task has no such requirement yet. The master task of a
                // parallel step is passed over here, though an existing requirement on it is still
                // updated above.
                task->resourceReqs.append(new ZqResourceReq(string(name), amount));
                dprintfx(D::GENERAL, "MODIFY: Created %s with value %lld for step %s.\n", name,
                         static_cast<long long>(amount), step->id().c_str());
            }
        }
    }
}

// Changes the limits whose marker is set: extend adds the seconds to the old limit, otherwise they
// replace it. With neither the hard nor the soft marker both limits stay as they are. The gang
// marker also sends an order to the step's primary machine.
void changeWallClock(LmDaemon &d, ScheddStep *record, int64_t seconds, bool extend,
                     const Markers &m) {
    LmStep *step = record->step();
    StepVars &vars = step->stepVars();
    auto apply = [&](int64_t &limit, const char *what) {
        const int64_t old = limit;
        limit = narrowed(extend ? limit + seconds : seconds);
        dprintfx(D::GENERAL, "Current %s Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", what,
                 static_cast<long long>(old), static_cast<long long>(limit));
    };
    if (m.hard) apply(vars.wallClockHard, "Hard");
    if (m.soft) apply(vars.wallClockSoft, "Soft");
    if (!m.gang) return;
    // The limits above have already changed by now; without a primary machine only the order is
    // left out.
    ZqMachine *primary = record->getPrimaryMachine();
    if (!primary) {
        dprintfx(D::ALWAYS, "No primary machine is found for step %s\n", step->id().c_str());
        return;
    }
    dprintfx(D::GENERAL,
             "MODIFY: CM is running GANG or API: send wall clock limit change request to Startd on "
             "%s.\n",
             primary->name().c_str());
    auto *order = new ExtendWallClockLimitsOutboundTransaction(record, primary->name(), seconds,
                                                               m.hard ? 1 : 0, m.soft ? 1 : 0);
    // queueOrder wants the machine's index, so the primary machine is looked up by pointer, and
    // the return after the first match queues the order just once.
    for (int i = 0; i < record->machineCount(); ++i)
        if (record->machine(i) == primary) {
            d.queueOrder(record, i, order);
            return;
        }
    // No queue took the order. Taking a reference and dropping it at once lets the reference count
    // dispose of it.
    order->get_ref(kLabel);
    order->rel_ref(kLabel);
}

// One change of one step.
void applyChange(LmDaemon &d, ScheddStep *record, int type, const Element *value,
                 const Markers &m) {
    // The value is read in every form it offers before the type is looked at. Each case then
    // checks the form it needs and leaves the step alone if that is absent, so a null value or one
    // of the wrong kind changes nothing.
    LmStep *step = record->step();
    StepVars &vars = step->stepVars();
    const char *id = step->id().c_str();
    int64_t number = 0;
    int small = 0;
    string text;
    const bool isText = value && value->type() == ZQ_TYPE_STRING;
    if (isText) value->to_string(text);
    // A string is never converted to a number, even if it holds only digits, so a numeric change
    // has to arrive with a numeric value.
    const bool hasNumber = value && !isText && value->to_int64(number);
    const bool hasInt = value && !isText && value->to_int(small);
    switch (type) {
        case 1:
            if (hasNumber) setConsumable(step, "ConsumableCpus", number);
            return;
        case 2:
            if (hasNumber) setConsumable(step, "ConsumableMemory", number);
            return;
        case 3:
            // Type 3 is an extension given in minutes: a value of 10 adds 600 seconds. Type 21
            // below gives the new limit itself, already in seconds.
            if (hasNumber) changeWallClock(d, record, number * 60, true, m);
            return;
        case 21:
            if (hasNumber) changeWallClock(d, record, number, false, m);
            return;
        case 4:
            if (!isText) return;
            // A data staging step keeps its class; the request is logged and the other changes
            // still go ahead.
            if (isDataStage(step)) {
                dprintfx(D::JOBFLOW, "MODIFY: Cannot update JOB_CLASS from %s to %s for step %s.\n",
                         vars.className.c_str(), text.c_str(), id);
                return;
            }
            vars.className = text;
            dprintfx(D::GENERAL, "MODIFY: Updated JOB_CLASS to %s for step %s.\n", text.c_str(), id);
            return;
        case 5:
            if (!isText) return;
            vars.setAccount(text);
            dprintfx(D::GENERAL, "MODIFY: Updated ACCOUNT_NO to %s for step %s.\n", text.c_str(), id);
            return;
        case 6:
            if (!hasInt) return;
            if (isDataStage(step)) {
                dprintfx(D::JOBFLOW,
                         "MODIFY: Cannot update PREEMPTABLE to %d for data staging step %s.\n",
                         small, id);
            } else if (step->isScaleAcross()) {
                dprintfx(D::JOBFLOW,
                         "MODIFY: Cannot update PREEMPTABLE to %d for scale across step %s.\n",
                         small, id);
            } else {
                step->preemptable = small != 0;
                dprintfx(D::GENERAL, "MODIFY: Updated PREEMPTABLE to %d for step %s.\n", small, id);
            }
            return;
        case 12:
            if (!hasInt) return;
            // Only this one bit moves. Flags of 0x30 with a value of 0 become 0x20, and any
            // nonzero value sets the bit again.
            vars.flags = small ? (vars.flags | kVarsFlag12) : (vars.flags & ~kVarsFlag12);
            return;
        case 16:
            if (!isText) return;
            vars.setClusterOption(text);
            // The SCALE_ACROSS flag has to agree with the option text, so any other text, an empty
            // one included, clears it.
            if (strcasecmp(text.c_str(), "scale_across") == 0)
                vars.flags |= StepVars::SCALE_ACROSS;
            else
                vars.flags &= ~StepVars::SCALE_ACROSS;
            dprintfx(D::GENERAL, "MODIFY: Updated CLUSTER_OPTION to %s for step %s.\n", text.c_str(),
                     id);
            return;
        case 20:
            if (!hasInt) return;
            vars.startDate = small;
            dprintfx(D::GENERAL, "MODIFY: Updated STARTDATE to %d for step %s.\n", small, id);
            return;
        case 7:
        case 8:
        case 9:
        case 10:
        case 11:
        case 14:
        case 15:
            // The step keeps no such setting here: said, not pretended.
            dprintfx(D::ALWAYS, "MODIFY: Modify type %d is not applied to step %s.\n", type, id);
            return;
        default: return;
    }
}
}  // namespace

void JobModifyInboundTransaction::do_command() {
    LmDaemon *d = LmDaemon::theLmDaemon;
    dprintfx(D::JOBFLOW, "MODIFY: Received Modify request from CM.\n");
    dprintfx(D::COMMAND, "@@@ JobModify\n");
    ZqStream &s = stream();
    s.decode();
    ZqModifyParms parms;
    Element *into = &parms;
    // Values and types are paired by index, so lists of different length are refused here, before
    // any step has been touched.
    if (!d || !Element::route_decode(s, into) || parms.values.size() != parms.types.size()) {
        dprintfx(D::ALWAYS, "MODIFY: Cannot receive command parameters.\n");
        status_ = 0;
        return;
    }
    // Declared outside the loop over the steps on purpose: the marker bits are cleared in parms
    // while the first step found is handled, and later steps learn of them only through m.
    Markers m;
    {
        // Nobody waits for an answer: the stores are made durable by the
        // daemon's durability waiter, shared with the orders behind this one.
        StatusStoreScope stores(d->jobQueue(), StatusStoreScope::End::HandOver);
        for (const string &id : parms.stepIds) {
            // Lives for one pass of the loop, so the hold on one step ends before the next is
            // looked up.
            LockedStep locked(*d, id, kLabel);
            ScheddStep *record = locked.record();
            if (!record) {
                dprintfx(D::ALWAYS, "MODIFY: Cannot find step %s. No modification will be done.\n",
                         id.c_str());
                // One unknown id does not end the request; the remaining steps are still changed.
                continue;
            }
            // Changes are applied in the order sent, so when two set the same value the later one
            // wins.
            for (size_t j = 0; j < parms.types.size(); ++j) {
                // A reference, so the clearing below alters the request itself. A type of 0x10003
                // sets m.hard and becomes 3; the next step then meets a plain 3 with m.hard still
                // set.
                int &type = parms.types[j];
                if (type & kExtendHard) {
                    dprintfx(D::GENERAL, "MODIFY: extend hard wall clock limit.\n");
                    m.hard = true;
                }
                if (type & kExtendSoft) {
                    dprintfx(D::GENERAL, "MODIFY: extend soft wall clock limit.\n");
                    m.soft = true;
                }
                if (type & kGang) {
                    dprintfx(D::GENERAL, "MODIFY: CM is running GANG or API scheduler.\n");
                    m.gang = true;
                }
                type &= ~(kExtendHard | kExtendSoft | kGang);
                applyChange(*d, record, type, parms.values[j], m);
            }
            // One store covers all changes of the step and happens while it is still held. If it
            // fails, the changes stay in memory and only the log tells of it.
            if (d->storeStep(record, kLabel) < 0)
                dprintfx(D::ALWAYS, "MODIFY: JobQueue update failed for Step %s.\n", id.c_str());
            else
                dprintfx(D::GENERAL, "MODIFY: JobQueue update was successful for Step %s.\n",
                         id.c_str());
        }
    }
}
