// StanzaTree: the stanzas of one type by name, in name order, under a
// read/write lock named after the stanza class ("ZqClass", ...). The tree
// holds a reference on each stanza.
#pragma once

#include <functional>
#include <map>
#include <vector>

#include "runtime/config/ConfigContext.h"
#include "runtime/sync/Semaphore.h"

class StanzaTree {
public:
    explicit StanzaTree(const char *lockName) : lockName_(lockName) {}
    ~StanzaTree();
    StanzaTree(const StanzaTree &) = delete;
    StanzaTree &operator=(const StanzaTree &) = delete;

    const char *lockName() const { return lockName_; }

    // The stanza of that name with a reference for the caller, or null.
    ConfigContext *find(const string &name);
    // Adds the stanza (taking a reference); false when the name is taken.
    bool insert(ConfigContext *stanza);
    int size();
    // Calls visit for every stanza in name order under the lock, shared.
    void forEach(const std::function<void(ConfigContext &)> &visit);

private:
    const char *lockName_;
    Semaphore lock_{1, 0};
    std::map<string, ConfigContext *> byName_;
};
