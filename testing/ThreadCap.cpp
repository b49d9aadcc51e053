/*
 * Parks a joinable thread on an event, then sets the thread limit to one; the destructor lifts the
 * limit, wakes the thread and joins it.
 */
#include "testing/ThreadCap.h"

#include "runtime/sync/Thread.h"

namespace standin {

ThreadCap::ThreadCap() {
    ThreadAttrs attrs;
    attrs.detached = false;
    parked_ = Thread::start(
        attrs, [](void *release) { static_cast<Event *>(release)->wait(); }, &release_,
        "ThreadCap");
    if (parked_ >= 0) Thread::setMaxThreads(1);
}

ThreadCap::~ThreadCap() {
    if (parked_ < 0) return;
    Thread::setMaxThreads(0);
    release_.do_post(0);
    Thread::join(parked_);
}

}  // namespace standin
