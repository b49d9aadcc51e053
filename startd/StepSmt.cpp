/*
 * Switches the node's SMT threads for a parallel step that does not share its node, and returns
 * them to the boot state when the start fails or the step ends. atStart reads the boot and current
 * states, acts on the step's request and answers whether it dealt with it; afterFailedStart and
 * atEnd read the states afresh and let putBack undo the change. The switching goes through
 * StartdStep::enableSMT and disableSMT into switchSmt, which records the new smtState in the
 * machine's CPU inventory. A failed switch is logged and does not stop the step.
 */
#include "startd/StepSmt.h"

#include "runtime/base/Log.h"
#include "runtime/model/Step.h"
#include "runtime/model/StepVars.h"
#include "startd/StartdMachine.h"
#include "startd/StartdStep.h"

namespace {
constexpr const char *kStartLabel = "int StarterTable::jobStarts(StartdStep*)";
constexpr const char *kEndLabel = "void StartdStep::restoreSMT()";

// A copy of the two states. Both stay SMT_NOT_SUPPORTED when there is no local machine, which
// makes atStart and atEnd leave the step alone.
struct SmtStates {
    SmtStateType boot = SMT_NOT_SUPPORTED;
    SmtStateType now = SMT_NOT_SUPPORTED;
};

SmtStates machineStates() {
    static const char *const label = "SmtStates machineStates()";
    SmtStates states;
    StartdMachine *m = StartdMachine::local(label);
    if (!m) return states;
    // Both fields are read under one lock so that they belong together. It is dropped before
    // returning, since switchSmt takes the machine lock itself.
    m->lock(label);
    states.boot = m->cpuInventory().smtBootState;
    states.now = m->cpuInventory().smtState;
    m->unlock(label);
    m->rel_ref(label);
    return states;
}

// Switches the threads on to state (or off) under the machine lock; a
// failure tries once to go back to what smtState records.
int switchSmt(const char *label, bool on, SmtStateType state) {
    StartdMachine *m = StartdMachine::local(label);
    if (!m) return -1;
    m->lock(label);
    CpuInventory &inventory = m->cpuInventory();
    PCoreManager &cores = inventory.pcoreManager();
    int rc = 0;
    // smtState changes only after the cores accepted the switch, so on failure it still holds the
    // previous state, and the branches below go back to that.
    if (on ? cores.enableSMT(state) : cores.disableSMT()) {
        inventory.smtState = on ? state : SMT_OFF;
        dprintfx(D::GENERAL,
                 on ? "%s: Enable SMT successfully.\n" : "%s: Disable SMT successfully.\n", label);
    } else {
        dprintfx(D::ALWAYS, on ? "%s: Failed to enable SMT.\n" : "%s: Failed to disable SMT.\n",
                 label);
        // The way back is tried only between on and off: a failed enable with OFF recorded
        // disables again, a failed disable with ON or PARTIAL recorded enables that recorded
        // state. A failed change from PARTIAL to ON has no such retry. The result stays -1 either
        // way.
        if (on && inventory.smtState == SMT_OFF) {
            dprintfx(D::ALWAYS, "%s: Try restoring the SMT state to %s after above failure.\n",
                     label, enum_to_string(SMT_OFF));
            cores.disableSMT();
        } else if (!on &&
                   (inventory.smtState == SMT_ON || inventory.smtState == SMT_PARTIAL)) {
            dprintfx(D::ALWAYS, "%s: Try restoring the SMT state to %s after above failure.\n",
                     label, enum_to_string(SMT_ON));
            cores.enableSMT(inventory.smtState);
        }
        rc = -1;
    }
    m->unlock(label);
    m->rel_ref(label);
    return rc;
}

bool parallel(StartdStep *step) { return step->jobType() == Step::PARALLEL; }

void logIgnored(StartdStep *step, const char *label) {
    dprintfx(D::ALWAYS,
             "%s: node_usage is not specified to not_shared for the SMT request for step %s. "
             "The SMT request is ignored.\n",
             label, step->id().c_str());
}

void logAsIs(StartdStep *step, const char *label, const SmtStates &s) {
    dprintfx(D::GENERAL,
             "%s: SMT is requested to be AS IS for step %s. SMT original state=%s, "
             "smt_state=%s.\n",
             label, step->id().c_str(), enum_to_string(s.boot), enum_to_string(s.now));
}

// Back to the boot state from what the request made of the threads.
void putBack(StartdStep *step, const char *label, const SmtStates &s, int request) {
    if (request == StepVars::SMT_NO) {
        // The last operand does the switching, so it runs only when the threads were on at boot
        // and are off now. With boot PARTIAL and now OFF this enables PARTIAL, not ON.
        if ((s.boot == SMT_ON || s.boot == SMT_PARTIAL) && s.now == SMT_OFF &&
            step->enableSMT(s.boot) != 0)
            dprintfx(D::ALWAYS, "%s: Failed to enable SMT for step %s.\n", label,
                     step->id().c_str());
    } else if (s.boot == SMT_OFF && s.now == SMT_ON) {
        if (step->disableSMT() != 0)
            dprintfx(D::ALWAYS, "%s: Failed to disable SMT for step %s.\n", label,
                     step->id().c_str());
    } else if (s.boot == SMT_PARTIAL && s.now == SMT_ON) {
        // The node booted PARTIAL and is fully ON now, so going back means enabling again with the
        // smaller state. A node that booted ON matches no branch after SMT_YES and stays as it is.
        if (step->enableSMT(SMT_PARTIAL) != 0)
            dprintfx(D::ALWAYS, "%s: Failed to enable SMT2 for step %s.\n", label,
                     step->id().c_str());
    }
}
}  // namespace

int StartdStep::enableSMT(SmtStateType state) {
    return switchSmt("int StartdStep::enableSMT(SmtStateType)", true, state);
}

int StartdStep::disableSMT() { return switchSmt("int StartdStep::disableSMT()", false, SMT_OFF); }

namespace StepSmt {
bool atStart(StartdStep *step) {
    if (!parallel(step)) return false;
    const SmtStates s = machineStates();
    if (s.now == SMT_NOT_SUPPORTED) return false;
    const StepVars &vars = step->stepVars();
    if (!vars.nodeNotShared()) {
        if (vars.smt != StepVars::SMT_AS_IS) logIgnored(step, kStartLabel);
        // Handled although nothing was switched: afterFailedStart makes the same sharing test and
        // leaves the threads alone too.
        return true;
    }
    const char *id = step->id().c_str();
    if (vars.smt == StepVars::SMT_NO) {
        dprintfx(D::GENERAL,
                 "%s: SMT is not requested for step %s. SMT original state=%s, smt_state=%s.\n",
                 kStartLabel, id, enum_to_string(s.boot), enum_to_string(s.now));
        // With boot ON and a failed disable, smtState stays ON, so putBack finds nothing to undo.
        // The step starts all the same.
        if (step->disableSMT() != 0)
            dprintfx(D::ALWAYS, "%s: Failed to disable SMT for step %s.\n", kStartLabel, id);
    } else if (vars.smt == StepVars::SMT_YES) {
        dprintfx(D::GENERAL,
                 "%s: SMT is requested for step %s. SMT original state=%s, smt state=%s.\n",
                 kStartLabel, id, enum_to_string(s.boot), enum_to_string(s.now));
        if (step->enableSMT(SMT_ON) != 0)
            dprintfx(D::ALWAYS, "%s: Failed to enable SMT for step %s.\n", kStartLabel, id);
    } else {
        logAsIs(step, kStartLabel, s);
    }
    return true;
}

void afterFailedStart(StartdStep *step) {
    // Read again because atStart may have moved smtState since its own snapshot. The parallel and
    // support tests are not repeated, as jobStarts calls this only after atStart returned true.
    const SmtStates s = machineStates();
    const StepVars &vars = step->stepVars();
    dprintfx(D::GENERAL,
             "%s: Restore SMT original state for step %s. SMT original state=%s, "
             "smt_state=%s.\n",
             kStartLabel, step->id().c_str(), enum_to_string(s.boot), enum_to_string(s.now));
    if (!vars.nodeNotShared()) {
        if (vars.smt != StepVars::SMT_AS_IS) logIgnored(step, kStartLabel);
    } else if (vars.smt == StepVars::SMT_AS_IS) {
        logAsIs(step, kStartLabel, s);
    } else {
        putBack(step, kStartLabel, s, vars.smt);
    }
}

void atEnd(StartdStep *step) {
    if (!parallel(step)) return;
    const SmtStates s = machineStates();
    if (s.now == SMT_NOT_SUPPORTED) return;
    const StepVars &vars = step->stepVars();
    if (!vars.nodeNotShared()) {
        if (vars.smt != StepVars::SMT_AS_IS) logIgnored(step, kEndLabel);
        return;
    }
    const char *id = step->id().c_str();
    if (vars.smt == StepVars::SMT_NO) {
        dprintfx(D::GENERAL,
                 "%s: SMT is not requested for step %s. SMT original state=%s. SMT state=%s.\n",
                 kEndLabel, id, enum_to_string(s.boot), enum_to_string(s.now));
    } else if (vars.smt == StepVars::SMT_YES) {
        dprintfx(D::GENERAL,
                 "%s: SMT is requested for step %s. SMT original state=%s. SMT state=%s.\n",
                 kEndLabel, id, enum_to_string(s.boot), enum_to_string(s.now));
    } else {
        logAsIs(step, kEndLabel, s);
        return;
    }
    putBack(step, kEndLabel, s, vars.smt);
}
}  // namespace StepSmt
