#include "schedd/StatusStoreScope.h"

#include <cerrno>
#include <cstring>

#include "runtime/base/Log.h"

namespace {
thread_local StatusStoreScope *active = nullptr;
}  // namespace

StatusStoreScope::StatusStoreScope(JobQueue *queue) : queue_(queue), outer_(active) {
    active = this;
}

StatusStoreScope::~StatusStoreScope() {
    active = outer_;
    if (wrote_ && queue_->waitDurable(last_) != 0) {
        const int e = errno;
        dprintfx(D::ALWAYS, "Cannot make the stored step changes durable, errno = %d (%s).\n", e,
                 strerror(e));
    }
    for (std::function<void()> &action : held_) afterDurable(std::move(action));
}

JobQueue::Pending *StatusStoreScope::pendingSlot(JobQueue *queue) {
    if (!active || !queue || active->queue_ != queue) return nullptr;
    return &active->slot_;
}

void StatusStoreScope::written(JobQueue *queue, const JobQueue::Pending &pending) {
    if (!active || active->queue_ != queue) return;
    // Later writes have higher numbers; the queue's files opened again
    // since an earlier write make the last one the one to wait for.
    active->last_ = pending;
    active->wrote_ = true;
}

void StatusStoreScope::afterDurable(std::function<void()> action) {
    if (active && active->wrote_) {
        active->held_.push_back(std::move(action));
        return;
    }
    action();
}
