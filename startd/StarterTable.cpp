#include "startd/StarterTable.h"

#include <signal.h>

#include <algorithm>

#include "runtime/base/Log.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "startd/StepStart.h"

StarterTable::~StarterTable() {
    for (StartdStep *step : steps_) StartdStep::rel_ref(step, "StarterTable::~StarterTable()");
}

void StarterTable::lock(const char *label) {
    dprintfx(D::LOCKS, "%s: Attempting to lock starter table for write, value = %d\n", label,
             lock_.value());
    lock_.p();
    dprintfx(D::LOCKS, "%s: Got starter table write lock, value = %d\n", label, lock_.value());
}

void StarterTable::unlock(const char *label) {
    dprintfx(D::LOCKS, "%s: Releasing lock on starter table, value = %d\n", label, lock_.value());
    lock_.v();
}

bool StarterTable::duplicateJobKey(int key) const {
    if (key == -1) return false;
    return std::any_of(steps_.begin(), steps_.end(),
                       [key](StartdStep *s) { return s->jobKey() == key; });
}

int StarterTable::addEntry(StartdStep *step, bool toStart) {
    static const char *const label = "int StarterTable::addEntry(StartdStep*)";
    lock(label);
    if (duplicateJobKey(step->jobKey())) {
        unlock(label);
        // Reported through the step's status, as every start that fails
        // after the step was accepted.
        StepStart::rejectJob(step, 14);
        return -2;
    }
    StartdStep::get_ref(step, label);
    steps_.push_back(step);
    unlock(label);
    if (!toStart) {
        countEntry(step, true);
        return 1;
    }
    // The pool thread reads the starters in use and the pool's size under
    // the pool's lock: it sees the step in use and its starter gone from
    // the pool together, or neither.
    const int pid = giveStepPrestarter(step, label);
    if (pid > 0) postPrestarters(POST_UPDATE);
    return 1;
}

StartdStep *StarterTable::getEntry(const string &stepId, const char *label) {
    lock(label);
    StartdStep *found = nullptr;
    for (StartdStep *s : steps_)
        if (s->id() == stepId) found = s;
    if (found) StartdStep::get_ref(found, label);
    unlock(label);
    return found;
}

StartdStep *StarterTable::findByStarter(int pid, const char *label) {
    if (pid <= 0) return nullptr;
    lock(label);
    StartdStep *found = nullptr;
    for (StartdStep *s : steps_)
        if (s->starterPid() == pid) found = s;
    if (found) StartdStep::get_ref(found, label);
    unlock(label);
    return found;
}

bool StarterTable::removeEntry(StartdStep *step) {
    static const char *const label = "void StarterTable::removeEntry(StartdStep*)";
    lock(label);
    auto it = std::find(steps_.begin(), steps_.end(), step);
    bool listed = it != steps_.end();
    if (listed) steps_.erase(it);
    unlock(label);
    step->finish();
    if (listed) {
        countEntry(step, false);
        StartdStep::rel_ref(step, label);
    }
    if (Startd::theStartd) Startd::theStartd->reportSoon();
    postPrestarters(POST_UPDATE);
    return listed;
}

void StarterTable::kill_starters(int sig) {
    static const char *const label = "void StarterTable::kill_starters(int)";
    std::vector<int> pids;
    lock(label);
    for (StartdStep *s : steps_)
        if (s->starterPid() > 1) pids.push_back(s->starterPid());
    unlock(label);
    for (int pid : pids) ::kill(pid, sig);
}

int StarterTable::count() {
    lock("int StarterTable::count()");
    int n = static_cast<int>(steps_.size());
    unlock("int StarterTable::count()");
    return n;
}
