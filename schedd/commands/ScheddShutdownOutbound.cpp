/*
 * Sends one empty record and wakes the waiting shutdown through its semaphore on the first of
 * success, give-up, purge or destruction.
 */
#include "schedd/commands/ScheddShutdownOutbound.h"

#include "runtime/stream/ZqStream.h"

ScheddShutdownOutboundTransaction::~ScheddShutdownOutboundTransaction() { release(); }

void ScheddShutdownOutboundTransaction::release() {
    if (!sent_) return;
    Semaphore *sent = sent_;
    // Cleared before the signal, so a later call does nothing.
    sent_ = nullptr;
    sent->v();
}

void ScheddShutdownOutboundTransaction::do_command() {
    stream_->encode();
    status_ = stream_->endofrecord(1) ? 1 : 0;
    if (status_) release();
}

int ScheddShutdownOutboundTransaction::reInit(int) {
    release();
    return kGiveUp;
}

void ScheddShutdownOutboundTransaction::purge() { release(); }
