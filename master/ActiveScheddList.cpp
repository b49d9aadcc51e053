/*
 * Keeps counted references to machines and hands out their names under a shared mutex. set swaps
 * the whole list and publicInTurn moves start_ on, so both lock exclusively. release takes no lock
 * and relies on its caller for exclusive access.
 */
#include "master/ActiveScheddList.h"

#include <mutex>

#include "runtime/model/ZqMachine.h"

namespace {
const char *const kLabel = "active schedd list";
}

ActiveScheddList::~ActiveScheddList() {
    release();
}

void ActiveScheddList::release() {
    for (ZqMachine *m : machines_) m->rel_ref(kLabel);
    machines_.clear();
}

void ActiveScheddList::set(const std::vector<ZqMachine *> &machines) {
    // New references come first, so a machine in both lists never drops to zero.
    for (ZqMachine *m : machines) m->get_ref(kLabel);
    std::unique_lock<std::shared_mutex> guard(lock_);
    release();
    machines_ = machines;
}

std::vector<string> ActiveScheddList::all() {
    std::shared_lock<std::shared_mutex> guard(lock_);
    std::vector<string> names;
    for (ZqMachine *m : machines_) names.push_back(m->name());
    return names;
}

std::vector<string> ActiveScheddList::publicInTurn() {
    std::unique_lock<std::shared_mutex> guard(lock_);
    const int n = static_cast<int>(machines_.size());
    int begin = start_ + 1;
    // With three machines and start_ at 2, begin would be 3 and wraps to 0.
    if (begin >= n) begin = start_ = 0;
    int found = -1;
    for (int k = 0; k < n && found < 0; ++k) {
        const int p = (begin + k) % n;
        if (machines_[p]->is_public()) found = p;
    }
    std::vector<string> names;
    start_ = found;
    if (found < 0) return names;
    for (int k = 0; k < n; ++k) {
        ZqMachine *m = machines_[(found + k) % n];
        if (m->is_public()) names.push_back(m->name());
    }
    return names;
}
