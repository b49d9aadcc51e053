// The CPU inventory of the daemon's machine: the evaluations that refresh
// it and mark what changed for the next report.
#include "runtime/base/Log.h"
#include "startd/StartdMachine.h"

// Hands the whole inventory to its CPU manager and sets the change bit only when evaluate()
// returns true, so an unchanged refresh marks nothing for the report. evaluateMCM() and
// evaluatePCore() follow the same pattern, each with its own manager and bit.
void StartdMachine::evaluateCPU() {
    CpuInventory &inventory = cpuInventory();
    if (inventory.cpuManager().evaluate(inventory)) setChangebit(kCpusChanged);
}

void StartdMachine::evaluateMCM() {
    CpuInventory &inventory = cpuInventory();
    if (inventory.mcmManager().evaluate(inventory)) setChangebit(kMcmsChanged);
}

void StartdMachine::evaluatePCore() {
    CpuInventory &inventory = cpuInventory();
    if (inventory.pcoreManager().evaluate(inventory)) setChangebit(kPCoresChanged);
}

void StartdMachine::evaluateSMT() {
    CpuInventory &inventory = cpuInventory();
    // Relies on initSmtState() having stored a state: while that is SMT_NOT_SUPPORTED, the present
    // state is not looked up.
    if (inventory.smtState == SMT_NOT_SUPPORTED) return;
    SmtStateType now = SMT_NOT_SUPPORTED;
    buildSmtOrigState(&now);
    if (now == inventory.smtState) return;
    dprintfx(D::GENERAL, "%s: SMT state changed to %s from %s outside of Tarvex!\n",
             "void StartdMachine::evaluateSMT()", enum_to_string(now),
             enum_to_string(inventory.smtState));
    inventory.smtState = now;
    setChangebit(kSmtChanged);
}

// Delivers through state, which must not be null; the return value is 0 in every case.
int StartdMachine::buildSmtOrigState(SmtStateType *state) {
    *state = cpuInventory().pcoreManager().findSmtState();
    return 0;
}

void StartdMachine::initSmtState() {
    static const char *const label = "void StartdMachine::initSmtState()";
    SmtStateType state = SMT_NOT_SUPPORTED;
    lock(label);
    buildSmtOrigState(&state);
    // Both fields start equal. evaluateSMT() later moves smtState alone, so smtBootState keeps the
    // value found here.
    cpuInventory().smtBootState = state;
    cpuInventory().smtState = state;
    unlock(label);
    dprintfx(D::GENERAL, "%s: Got the SMT original boot state = %s.\n",
             label, enum_to_string(state));
}

SmtStateType StartdMachine::smtState() {
    static const char *const label = "SmtStateType StartdMachine::smtState()";
    lock(label);
    const SmtStateType state = cpuInventory().smtState;
    unlock(label);
    return state;
}

void StartdMachine::evaluateCpuInventory() {
    evaluateCPU();
    evaluateMCM();
    evaluatePCore();
    evaluateSMT();
}

bool StartdMachine::refreshCpus() {
    evaluateCpuInventory();
    const int available = cpuInventory().cpuManager().availCpusBArray().count();
    // A count of 0 leaves the earlier set_cpus() value in place and returns false; a count of 8 is
    // passed on and returns true.
    if (available > 0) set_cpus(available);
    return available > 0;
}
