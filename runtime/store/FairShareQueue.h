// FairShareQueue: the fair-share queue file ("fair_share_queue"), the
// fair-share table's entries by name, each the element form of its data.
#pragma once

#include "runtime/store/JobQueue.h"

class FairShareQueue : public JobQueue {
  public:
    FairShareQueue(const char *path, int flags, int mode, ErrorCallback onError)
        : JobQueue(path, flags, mode, std::move(onError), FAIR_SHARE_QUEUE) {}
    template <class Owner>
    FairShareQueue(const char *path, int flags, int mode, void (*callback)(Owner *, const char *),
                   Owner *owner)
        : JobQueue(path, flags, mode, callback, owner, FAIR_SHARE_QUEUE) {}

    // Stores (or replaces) the entry of that name; 0 or -1 with errno.
    // With pending, 0 once written (waitDurable then).
    int store(const string &name, Element &data, Pending *pending = nullptr);
    int remove(const string &name);
    // Removes every entry. With pending, 0 once written (waitDurable then;
    // pending is left as it was when there was nothing to remove).
    int clear(Pending *pending = nullptr);
    // Calls callback with each sound entry, in name order; the callback
    // takes the data. The number handed over, or -1.
    int scan(const std::function<int(const string &name, Element *data)> &callback);
};
