#include "startd/StartdMachine.h"

#include "runtime/base/Log.h"
#include "startd/Startd.h"

StartdMachine *StartdMachine::local(const char *label) {
    Startd *d = Startd::theStartd;
    ZqMachine *m = d ? Machine::find_machine(d->localMachineName(), 1) : nullptr;
    auto *mine = dynamic_cast<StartdMachine *>(m);
    if (m && !mine) m->rel_ref(label);
    return mine;
}

void StartdMachine::lock(const char *label) {
    dprintfx(D::LOCKS, "%s: Attempting to lock Machine %s for write, value = %d\n", label,
             name().c_str(), lock_.value());
    lock_.p();
    dprintfx(D::LOCKS, "%s : Got Machine write lock, value = %d\n", label, lock_.value());
}

void StartdMachine::unlock(const char *label) {
    dprintfx(D::LOCKS, "%s: Releasing lock on Machine %s , value = %d\n", label, name().c_str(),
             lock_.value());
    lock_.v();
}

void StartdMachine::setCurrentRunpolicy(std::unique_ptr<ZqRunpolicy> policy) {
    previous_ = std::move(runPolicy_);
    runPolicy_ = std::move(policy);
    dprintfx(0x100000, "%s: The max_starters  are (%d) and the starters in use are (%d).\n",
             "void StartdMachine::setCurrentRunpolicy(ZqRunpolicy*)", runPolicy_->maxStarters,
             runPolicy_->startersInUse);
}
