// The machine's run policy as the daemon keeps it: installed at each
// configuration read, merged with the one it replaces so that starters in
// use, drain marks and the classes still running carry over, and counted
// as steps enter and leave the starter table.
#include <strings.h>

#include <algorithm>

#include "runtime/base/Log.h"
#include "runtime/config/ZqMachineStanza.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"
#include "startd/StartdStep.h"
#include "startd/StarterTable.h"

namespace {
constexpr uint64_t kConfigFlag = 0x100000;
// Step-variable flags of a data-staging step.
constexpr int kDataStaging = 0x800 | 0x1000;

// Either flag is enough: the mask is 0x1800, so a step with only 0x1000 set counts as data
// staging.
bool isDataStaging(StartdStep *step) { return (step->stepVars().flags & kDataStaging) != 0; }

void logCounts(const ZqRunpolicy &policy, bool dataStaging, const char *label) {
    if (dataStaging)
        dprintfx(kConfigFlag, "%s: The dstg_max_starters are (%d) and the dstg_starters in use are (%d).\n",
                 label, policy.dstgMaxStarters, policy.dstgStartersInUse);
    else
        dprintfx(kConfigFlag, "%s: The max_starters  are (%d) and the starters in use are (%d).\n",
                 label, policy.maxStarters, policy.startersInUse);
}
}  // namespace

// Builds the new policy from the stanza and makes it current under the machine lock. Its counts do
// not reflect running steps until merge_runpolicy() has carried them over from the policy it
// replaced.
void Startd::installRunpolicy(ZqMachineStanza &stanza) {
    static const char *const label = "void Startd::installRunpolicy(ZqMachineStanza&)";
    StartdMachine *machine = StartdMachine::local(label);
    if (!machine) return;
    machine->lock(label);
    machine->setCurrentRunpolicy(std::make_unique<ZqRunpolicy>(stanza));
    machine->unlock(label);
    machine->rel_ref(label);
}

void Startd::merge_runpolicy() {
    static const char *const label = "void Startd::merge_runpolicy()";
    StartdMachine *machine = StartdMachine::local(label);
    if (!machine) return;
    machine->lock(label);
    // Taking the previous policy hands its ownership to this function, so one replaced policy is
    // merged once. A second call without a new install finds none and changes nothing.
    std::unique_ptr<ZqRunpolicy> previous = machine->takePreviousRunpolicy();
    ZqRunpolicy *now = machine->runPolicy();
    if (previous && now) mergeRunpolicies(*now, *previous);
    machine->unlock(label);
    // The reference from StartdMachine::local() is released after the unlock, because the machine
    // may not be touched once it is given back.
    machine->rel_ref(label);
}

// Carries the live state of previous into now and uses previous up: its class list is empty
// afterwards. The caller holds the machine lock.
void Startd::mergeRunpolicies(ZqRunpolicy &now, ZqRunpolicy &previous) {
    now.startersInUse = previous.startersInUse;
    now.dstgStartersInUse = previous.dstgStartersInUse;
    for (const auto &c : now.classes) {
        auto old = std::find_if(previous.classes.begin(), previous.classes.end(),
                                [&](const auto &p) { return p->name == c->name; });
        if (old == previous.classes.end()) continue;
        ZqRunclass &before = **old;
        // A drained class stays drained. Otherwise a class with more starters running than its new
        // limit is marked as draining partially: 5 running against a new limit of 3 sets the mark,
        // 3 against 3 does not.
        if (before.flags & ZqRunclass::DRAINED) {
            c->flags |= ZqRunclass::DRAINED;
        } else if (before.startersInUse > c->maxStarters) {
            c->flags |= ZqRunclass::DRAINING_PARTIALLY;
            const bool dstg = strcasecmp(c->name.c_str(), "data_stage") == 0;
            dprintfx(kConfigFlag,
                     dstg ? "class \"%s\" is draining partially(class used starters %d, class max "
                            "starters %d, machine dstg max starters %d).\n"
                          : "class \"%s\" is draining partially(class used starters %d, class max "
                            "starters %d, machine max starters %d).\n",
                     c->name.c_str(), before.startersInUse, c->maxStarters,
                     dstg ? now.dstgMaxStarters : now.maxStarters);
        }
        c->startersInUse = before.startersInUse;
        c->stepNames.insert(c->stepNames.end(), before.stepNames.begin(), before.stepNames.end());
        // Erased last, because before refers to this entry. What remains in the list after the
        // loop are the classes the new configuration no longer has.
        previous.classes.erase(old);
    }
    // A class no longer configured stays while its starters run.
    for (auto &c : previous.classes) {
        if (c->startersInUse == 0) continue;
        c->flags |= ZqRunclass::NOT_CONFIGURED;
        // With a limit of 0 the class has no room for new starters, yet its count and step names
        // stay until countEntry() sees the last one leave.
        c->maxStarters = 0;
        now.addRunclass(std::move(c));
    }
    previous.classes.clear();
}

// Adds a step's starters to the machine and class counts, or takes them away, under the machine
// lock. Data-staging steps count against their own machine total, not the general one.
void StarterTable::countEntry(StartdStep *step, bool entering) {
    const char *const label = entering ? "int StarterTable::addEntry(StartdStep*)"
                                       : "void StarterTable::removeEntry(StartdStep*)";
    StartdMachine *machine = StartdMachine::local(label);
    if (!machine) return;
    machine->lock(label);
    ZqRunpolicy *policy = machine->runPolicy();
    // A preempted step's starters were given back when it was preempted.
    const bool counted = !step->initiatorsFreed();
    // Skipping a step whose starters are already freed keeps its removal from subtracting them
    // twice: countPreempted() took them off before.
    if (policy && counted) {
        const int n = entering ? step->stepInitiatorCount() : -step->stepInitiatorCount();
        const bool dstg = isDataStaging(step);
        int &inUse = dstg ? policy->dstgStartersInUse : policy->startersInUse;
        // Clamped at 0, so a removal larger than the current count cannot drive it negative: 2 in
        // use with 3 leaving gives 0.
        inUse = std::max(0, inUse + n);
        logCounts(*policy, dstg, label);
        machine->setChangebit(StartdMachine::kRunClassesChanged);
        const string &name = step->className();
        ZqRunclass *c = name.empty() ? nullptr : policy->get_runclass(name);
        if (!c && entering && !name.empty()) {
            // A class this machine is not configured for is made for the step.
            auto made = std::make_unique<ZqRunclass>(name);
            made->flags = ZqRunclass::NOT_CONFIGURED;
            c = policy->addRunclass(std::move(made));
        }
        if (c) {
            c->startersInUse = std::max(0, c->startersInUse + n);
            if (entering) {
                c->stepNames.push_back(step->id());
            } else {
                auto it = std::find(c->stepNames.begin(), c->stepNames.end(), step->id());
                if (it != c->stepNames.end()) c->stepNames.erase(it);
                // The partial drain ends once usage fits the limit again. With a limit of 3 and 5
                // running, the mark stays at 4 and is cleared at 3.
                if (c->maxStarters >= c->startersInUse) c->flags &= ~ZqRunclass::DRAINING_PARTIALLY;
                // A class that exists only because of its running steps goes away with the last of
                // them. c dangles after the erase, so nothing below may use it.
                if ((c->flags & ZqRunclass::NOT_CONFIGURED) && c->startersInUse == 0) {
                    auto gone = std::find_if(policy->classes.begin(), policy->classes.end(),
                                             [c](const auto &p) { return p.get() == c; });
                    policy->classes.erase(gone);
                }
            }
        }
    }
    machine->unlock(label);
    machine->rel_ref(label);
}

// Gives a step's starters back on preemption and takes them again on resumption, by the same
// amount in both directions. Unlike countEntry() it neither adds nor removes classes, so a class
// whose count falls to 0 here stays listed.
void StarterTable::countPreempted(StartdStep *step, bool preempted) {
    const char *const label = preempted ? "void StarterTable::preemptEntry(StartdStep*)"
                                        : "void StarterTable::unpreemptEntry(StartdStep*)";
    StartdMachine *machine = StartdMachine::local(label);
    if (!machine) return;
    machine->lock(label);
    if (ZqRunpolicy *policy = machine->runPolicy()) {
        const int n = preempted ? -step->stepInitiatorCount() : step->stepInitiatorCount();
        const bool dstg = isDataStaging(step);
        int &inUse = dstg ? policy->dstgStartersInUse : policy->startersInUse;
        inUse = std::max(0, inUse + n);
        if (dstg)
            dprintfx(kConfigFlag, "%s: The dstg_max_starters are (%d) and the dstg_starters in use "
                               "are (%d).\n",
                     label, policy->dstgMaxStarters, policy->dstgStartersInUse);
        else
            dprintfx(kConfigFlag,
                     preempted ? "%s: The max_starters  are (%d) and the starters in use are "
                                 "(%d).\n"
                               : "%s: The max_starters are (%d) and the starters in use are "
                                 "(%d).\n",
                     label, policy->maxStarters, policy->startersInUse);
        machine->setChangebit(StartdMachine::kRunClassesChanged);
        const string &name = step->className();
        if (ZqRunclass *c = name.empty() ? nullptr : policy->get_runclass(name))
            c->startersInUse = std::max(0, c->startersInUse + n);
    }
    machine->unlock(label);
    machine->rel_ref(label);
}

// Reads both totals under one lock, so they belong to the same moment. Without a machine or a
// policy the caller gets a default InUse.
StarterTable::InUse StarterTable::startersInUse() {
    static const char *const label = "StarterTable::startersInUse()";
    InUse inUse;
    StartdMachine *machine = StartdMachine::local(label);
    if (!machine) return inUse;
    machine->lock(label);
    if (ZqRunpolicy *policy = machine->runPolicy()) {
        inUse.starters = policy->startersInUse;
        inUse.dstgStarters = policy->dstgStartersInUse;
    }
    machine->unlock(label);
    machine->rel_ref(label);
    return inUse;
}

bool StarterTable::classAvailable(const string &name) {
    static const char *const label = "bool StarterTable::classAvailable(const string&)";
    // A step without a class is not held back, and neither is any class while there is no local
    // machine to ask.
    if (name.empty()) return true;
    StartdMachine *machine = StartdMachine::local(label);
    if (!machine) return true;
    machine->lock(label);
    ZqRunpolicy *policy = machine->runPolicy();
    ZqRunclass *c = policy ? policy->get_runclass(name) : nullptr;
    // Only DRAINED closes a class; one that is draining partially still counts as available here.
    // A name the policy does not know, or a missing policy, gives false.
    const bool available = c && !(c->flags & ZqRunclass::DRAINED);
    machine->unlock(label);
    machine->rel_ref(label);
    return available;
}
