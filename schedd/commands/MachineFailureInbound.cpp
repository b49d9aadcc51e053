/*
 * Turns a manager's list of failed machines into failed statuses of one step. do_command reads the
 * step id and the names, finds and locks the step's record, and lets updateStatusObjects check,
 * change and store the statuses. The result then goes back as the answer, and only after that is
 * the last changed machine passed to jobStatusCommand. changed_ carries the altered statuses
 * between these steps for undo. The record's lock is held until the answer and a possible undo are
 * done.
 */
#include "schedd/commands/MachineFailureInbound.h"

#include "runtime/base/Log.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/model/Machine.h"
#include "runtime/model/Status.h"
#include "runtime/store/JobQueue.h"
#include "runtime/stream/ZqStream.h"
#include "schedd/LmDaemon.h"
#include "schedd/OrderedStatus.h"

namespace {
constexpr const char *kLabel = "MachineFailureInboundTx";
}  // namespace

int MachineFailureInboundTransaction::commandFilter() {
    // Without a current configuration or a cluster the ordinary central manager check applies.
    const bool scaleAcrossMain = ZqConfig::current() && ZqConfig::this_cluster &&
                                 ZqConfig::this_cluster->isScaleAcrossMain();
    return scaleAcrossMain ? 0 : InboundCmTransAction::commandFilter();
}

void MachineFailureInboundTransaction::undo() {
    for (Status *s : changed_) {
        s->state(s->previousState());
        // The failure text is dropped with the state, or it would stay on a status that is no
        // longer failed.
        s->discardMessages();
    }
}

int MachineFailureInboundTransaction::updateStatusObjects() {
    LmStep *step = record_->step();
    // The loop only collects: a name that does not belong to the step ends it with -1 before any
    // state has been set, so one unknown name leaves the whole list without effect.
    for (const string &name : names_) {
        ZqMachine *m = Machine::get_machine(name);
        Status *s = m ? step->machineStatus(m) : nullptr;
        if (!s) {
            dprintfx(D::ALWAYS, "MACH_FAILURE: Machine %s, is not allocated to job step %s.\n",
                     name.c_str(), stepId_.c_str());
            return -1;
        }
        // Final, zero and unset states stay as they are. With A running and B already final, only
        // A is collected and lastFailed_ is A, even if B comes later in the list.
        if (!OrderedStatus::isFinal(*s) && s->state() != 0 && s->state() != Status::STATUS_UNSET) {
            changed_.push_back(s);
            lastFailed_ = m;
        }
    }
    for (Status *s : changed_) s->state(Status::STATUS_FAILED);
    if (changed_.empty()) return -2;
    Status *last = step->machineStatus(lastFailed_);
    last->setPendingUpdate(1);
    string text = "The following machines failed while attempting to run the job step:\n";
    // The text names every machine received, also those whose status did not change.
    for (const string &name : names_) text += "\t" + name + "\n";
    last->setMessage(text, 2);
    int result = 1;
    JobQueue *queue = LmDaemon::theLmDaemon ? LmDaemon::theLmDaemon->jobQueue() : nullptr;
    // The states and the text are set before the store, so that they are part of the step handed
    // to update; a negative result takes them back and answers 0.
    if (queue && queue->update(*step) < 0) {
        undo();
        result = 0;
    }
    for (Status *s : changed_) s->setPendingUpdate(0);
    return result;
}

void MachineFailureInboundTransaction::do_command() {
    ZqStream &s = stream();
    LmDaemon *daemon = LmDaemon::theLmDaemon;
    const string cm = peer() ? peer()->name() : string("unknown");
    s.decode();
    Element *idElement = nullptr;
    if (!daemon || !Element::route_decode(s, idElement)) {
        dprintfx(D::ALWAYS, "MACH_FAILURE: Error receiving step id from Central Manager on %s.\n",
                 cm.c_str());
        status_ = 0;
        return;
    }
    idElement->to_string(stepId_);
    idElement->deallocate();
    dprintfx(D::COMMAND, "@@@ MACHINE_FAILURE received from CM stepid %s\n", stepId_.c_str());
    dprintfx(D::JOBFLOW, "MACH_FAILURE: Received step id %s from Central Manager on %s.\n",
             stepId_.c_str(), cm.c_str());
    Element *listElement = nullptr;
    std::vector<Element *> *items = nullptr;
    if (!Element::route_decode(s, listElement) || !listElement->to_vector(items)) {
        if (listElement) listElement->deallocate();
        dprintfx(D::ALWAYS,
                 "MACH_FAILURE: Error receiving machine list from Central Manager on %s.\n",
                 cm.c_str());
        status_ = 0;
        return;
    }
    for (Element *e : *items) {
        string name;
        if (e) names_.push_back(e->to_string(name));
    }
    listElement->deallocate();
    string list;
    for (const string &n : names_) list += " " + n;
    dprintfx(D::JOBFLOW, "MACH_FAILURE: Received %d failed machines:%s\n",
             static_cast<int>(names_.size()), list.c_str());

    int result = -1;
    record_ = daemon->registry().findStep(stepId_, kLabel);
    if (!record_) {
        dprintfx(D::ALWAYS, "MACH_FAILURE: Could not find corresponding ScheddStep for %s.\n",
                 stepId_.c_str());
    } else {
        dprintfx(D::GENERAL, "MACH_FAILURE: Found corresponding ScheddStep for %s.\n",
                 stepId_.c_str());
        record_->Lock(kLabel);
        if (!record_->step()) {
            dprintfx(D::ALWAYS, "MACH_FAILURE: Could not find corresponding step for %s.\n",
                     stepId_.c_str());
        } else {
            dprintfx(D::GENERAL, "MACH_FAILURE: Found corresponding step for %s.\n",
                     stepId_.c_str());
            result = updateStatusObjects();
        }
    }
    const bool answered = send_ack(result) != 0;
    if (!answered)
        dprintfx(D::ALWAYS, "MACH_FAILURE: Error sending acknowledgement for step %s.\n",
                 stepId_.c_str());
    if (result > 0) {
        if (answered) {
            daemon->jobStatusCommand(lastFailed_, record_);
        } else {
            undo();
            // The failed states were already stored, so the step is stored again after the undo;
            // otherwise the queue would keep a change that the central manager was never told
            // about.
            if (JobQueue *queue = daemon->jobQueue()) queue->update(*record_->step());
        }
    }
    if (record_) {
        // The reference goes last, as the record is still needed for the unlock.
        record_->UnLock(kLabel);
        record_->rel_stepRef(kLabel);
    }
}
