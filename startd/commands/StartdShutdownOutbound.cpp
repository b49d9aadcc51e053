/*
 * Sends the empty shutdown record and posts the waiting thread's semaphore exactly once, whether
 * the transaction is sent, given up, purged or destroyed. A non-null sent_ means the post is still
 * owed.
 */
#include "startd/commands/StartdShutdownOutbound.h"

#include "runtime/base/Log.h"
#include "runtime/stream/ZqStream.h"

StartdShutdownOutboundTransaction::~StartdShutdownOutboundTransaction() { release(); }

void StartdShutdownOutboundTransaction::release() {
    if (!sent_) return;
    // Cleared before the post, so a later release() from the destructor finds nothing to do.
    Semaphore *sent = sent_;
    sent_ = nullptr;
    dprintfx(D::LOCKS, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n",
             "virtual void StartdShutdownOutboundTransaction::do_command()", "shutdown_sync",
             sent->state(), sent->sharedCount());
    sent->v();
}

void StartdShutdownOutboundTransaction::do_command() {
    stream_->encode();
    status_ = stream_->endofrecord(1) ? 1 : 0;
    if (status_) release();
}

int StartdShutdownOutboundTransaction::reInit(int) {
    release();
    return kGiveUp;
}

void StartdShutdownOutboundTransaction::purge() { release(); }
