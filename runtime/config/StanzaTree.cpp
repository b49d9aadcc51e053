/*
 * Keeps stanzas in a name-ordered map and pairs each entry with one reference, taken by insert and
 * given back by the destructor. Lookups and walks share the lock, while insertion holds it for
 * writing.
 */
#include "runtime/config/StanzaTree.h"

#include "runtime/base/Log.h"

namespace {
const char *const kTreeRef = "StanzaTree";
}

StanzaTree::~StanzaTree() {
    for (auto &entry : byName_) entry.second->rel_ref(kTreeRef);
}

ConfigContext *StanzaTree::find(const string &name) {
    dprintfx(D::LOCKS,
             "LOCK: (%s) Attempting to lock %s for read.  Current state is %s, %d shared locks\n",
             "ConfigContext* StanzaTree::find(const string&)", lockName_, lock_.state(),
             lock_.sharedCount());
    SemaphoreReadGuard guard(lock_);
    auto it = byName_.find(name);
    if (it == byName_.end()) return nullptr;
    // Taken while the guard is held; the caller releases it under this same label.
    it->second->get_ref("StanzaTree::find");
    return it->second;
}

bool StanzaTree::insert(ConfigContext *stanza) {
    SemaphoreWriteGuard guard(lock_);
    // A refused duplicate leaves the stanza's references unchanged.
    if (!byName_.emplace(stanza->name(), stanza).second) return false;
    stanza->get_ref(kTreeRef);
    return true;
}

int StanzaTree::size() {
    SemaphoreReadGuard guard(lock_);
    return static_cast<int>(byName_.size());
}

// visit must not insert into this tree, since the writer would wait for the lock held here.
void StanzaTree::forEach(const std::function<void(ConfigContext &)> &visit) {
    dprintfx(D::LOCKS,
             "LOCK: (%s) Attempting to lock %s for read.  Current state is %s, %d shared locks\n",
             "void StanzaTree::forEach(...)", lockName_, lock_.state(), lock_.sharedCount());
    SemaphoreReadGuard guard(lock_);
    for (auto &entry : byName_) visit(*entry.second);
}
