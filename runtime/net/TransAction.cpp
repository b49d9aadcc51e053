/*
 * Runs numbered transactions and keeps their reference counts. Inbound and outbound ones meet in
 * runOnce, which validates, runs do_command and records the current transaction on the thread. An
 * inbound one gets there through reExecute, which first takes the global thread control; an
 * outbound one through exchange, which writes the header words and skips that step. Failure
 * travels in status_, not in runOnce's result. Outbound objects also remember their queue under
 * queueLock_, so that leaveQueue can withdraw them from another thread.
 */
#include "runtime/net/TransAction.h"

#include <atomic>

#include "runtime/base/Error.h"
#include "runtime/base/Log.h"
#include "runtime/model/Machine.h"
#include "runtime/net/ConnectionStream.h"
#include "runtime/net/MachineQueue.h"
#include "runtime/net/SemaphoreConfig.h"
#include "runtime/sync/Thread.h"

namespace {
std::atomic<int> localKind{ZQ_ROUTE_NONE};
}

int localRouteKind() {
    return localKind.load();
}
// An outbound transaction copies this value when it is built, so the kind must be set before that;
// later changes do not reach existing objects.
void setLocalRouteKind(int kind) {
    localKind.store(kind);
}

void traceTransactionRef(const char *label, const void *t, int count, bool incremented) {
    dprintfx(D::REFCOUNT, "%s: Transaction[%p] reference count %s to %d\n", label ? label : "NULL",
             t, incremented ? "incremented" : "decremented", count);
}

TransAction::TransAction() = default;
TransAction::~TransAction() = default;

int TransAction::remoteVersion() {
    return Machine::kProtocolVersion;
}

void TransAction::set_thread_control() {
    Thread::gainControl();
}

int TransAction::get_ref(const char *) {
    lock_.p();
    int count = ++refCount_;
    lock_.v();
    return count;
}

// The count starts at 0, so a first get_ref gives 1 and its rel_ref deletes the object. The lock
// is a member and must be released before the delete, and the result comes from a local copy.
// After an answer of 0 the caller must not touch the object.
int TransAction::rel_ref(const char *) {
    lock_.p();
    int count = --refCount_;
    lock_.v();
    ZQ_ASSERT(count >= 0);  // a holder released a reference it never took
    if (count == 0) delete this;
    return count;
}

// The count may change as soon as the lock is released, so it serves for tracing, not for
// decisions.
int TransAction::display_ref() {
    lock_.p();
    int count = refCount_;
    lock_.v();
    return count;
}

void TransAction::log_trans_start() {
    dprintfx(D::GENERAL, "Transaction %d started.\n", transactionNumber());
}

void TransAction::log_trans_end() {
    dprintfx(D::GENERAL, "Transaction %d ended with status %d.\n", transactionNumber(), status_);
}

int TransAction::reExecute() {
    set_thread_control();
    return runOnce();
}

// The thread's previous transaction is put back at the end, which lets one transaction run inside
// another. The result is 1 even when validation or the command failed, so the loops in exchange
// pass once.
int TransAction::runOnce() {
    static const char *const label = "int TransAction::reExecute()";
    Thread *self = Thread::origin_thread();
    TransAction *previous = self->currentTransaction();
    self->setCurrentTransaction(this);
    ConfigReadScope config(label);
    if (validate()) {
        log_trans_start();
        do_command();
        log_trans_end();
    } else {
        validateFailure();
    }
    self->setCurrentTransaction(previous);
    return 1;
}

InboundTransAction::InboundTransAction(ZqStream &stream, Machine *peer)
    : stream_(&stream), peer_(peer) {}

InboundTransAction::~InboundTransAction() = default;

int InboundTransAction::validateFailure() {
    status_ = 1;
    return 1;
}

// exchange overwrites routeContext when it sends on a stream, so a ConnectionStream is asked for
// the word it keeps separately from the request's arrival.
uint32_t InboundTransAction::routeFlag() {
    if (auto *c = dynamic_cast<ConnectionStream *>(stream_)) return c->arrivedRouteFlag;
    return stream_->routeContext;
}

int InboundTransAction::send_ack(int v) {
    stream_->encode();
    int rc = stream_->route(v);
    if (!rc) return rc;
    return stream_->endofrecord(1);
}

ZqUserCommand::~ZqUserCommand() = default;

OutboundTransAction::OutboundTransAction(int number, SocketType type)
    : number_(number), socketType_(type), source_(localRouteKind()) {}

OutboundTransAction::~OutboundTransAction() = default;

// An unset target is -1, whose set bits would spill over the other fields, so 0 is used. In the
// header's layout source 2, target 3 and number 5 give 0x23000005.
uint32_t OutboundTransAction::routeFlag() {
    return RouteFlag::make(source_, target_ < 0 ? 0 : target_, number_);
}

int OutboundTransAction::executeCommand(ZqStream *stream) {
    return exchange(stream, Part::Whole);
}

int OutboundTransAction::sendRequest(ZqStream *stream) {
    return exchange(stream, Part::Request);
}

int OutboundTransAction::receiveAnswer(ZqStream *stream) {
    return exchange(stream, Part::Answer);
}

int OutboundTransAction::exchange(ZqStream *stream, Part part) {
    stream_ = stream;
    // A retry reuses the object, so the 0 left by a failed attempt is cleared first.
    status_ = 1;
    part_ = part;
    // Reading an answer writes no header. It only restores this transaction's route word and
    // number on the shared stream before the run.
    if (part == Part::Answer) {
        // Other requests went out since this one's.
        stream->routeContext = routeFlag();
        stream->transactionCode = number_;
        while (!runOnce()) {
        }
        part_ = Part::Whole;
        if (!streamUsable(*stream)) status_ = 0;
        return status_;
    }
    uint32_t word = routeFlag();
    int version = Machine::kProtocolVersion;
    stream->encode();
    stream->routeContext = word;
    stream->transactionCode = number_;
    // A failed first word skips the second, and do_command does not run without a complete header.
    if (!stream->route(word) || !stream->route(version)) {
        status_ = 0;
    } else {
        // Without the global thread control: a queue thread holding it
        // while it waits for the peer's answer would stall this process's
        // own transactions, and two daemons sending to each other at once
        // would each wait for the other.
        while (!runOnce()) {
        }
        // A transaction that wrote its request without ending the record
        // would leave the peer waiting for it.
        auto *c = dynamic_cast<ConnectionStream *>(stream);
        if (c && c->hasPendingOutput() && !c->endofrecord(1)) status_ = 0;
    }
    part_ = Part::Whole;
    // Checked last so that a broken stream fails the transaction even if do_command left the
    // status at 1.
    if (!streamUsable(*stream)) status_ = 0;
    return status_;
}

int OutboundTransAction::enqueued(MachineQueue *) {
    return 1;
}

void OutboundTransAction::dequeued() {}

MachineQueue *OutboundTransAction::queue() {
    std::lock_guard<std::mutex> guard(queueLock_);
    return queue_;
}

void OutboundTransAction::attachQueue(MachineQueue *queue) {
    std::lock_guard<std::mutex> guard(queueLock_);
    queue_ = queue;
}

void OutboundTransAction::detachQueue(MachineQueue *queue) {
    std::lock_guard<std::mutex> guard(queueLock_);
    // A transaction that moved to another queue stays attached to that one.
    if (queue_ == queue) queue_ = nullptr;
}

// Pins the queue with a reference under the lock, then calls remove without it, because
// detachQueue takes the same non-recursive mutex. Removal may drop the last reference to this
// transaction, so no member is used afterwards.
int OutboundTransAction::leaveQueue() {
    static const char *const label = "int OutboundTransAction::leaveQueue()";
    MachineQueue *q = nullptr;
    {
        // A queue that is being destroyed (no reference left) dequeues the
        // transaction itself, which waits for this lock.
        std::lock_guard<std::mutex> guard(queueLock_);
        if (queue_ && queue_->tryGetRef()) q = queue_;
    }
    if (!q) return 0;
    int found = q->remove(this);
    q->rel_ref(label);
    return found;
}

int OutboundTransAction::receive_ack(int &v) {
    stream_->decode();
    int rc = stream_->route(v);
    if (!rc) return rc;
    // Skips whatever is left of the record, so that the next read begins at a record boundary.
    return stream_->skiprecord();
}

// Takes effect through reExecute; exchange goes straight to runOnce and does not call it.
void EOTCmd::set_thread_control() {
    Thread::loseControl();
}

void EOTCmd::do_command() {
    // Nothing follows the header: the peer ends the connection here.
    status_ = stream_->endofrecord(1) ? 1 : 0;
}
