/*
 * Sends a reservation request to the central manager and hands the returned code to a waiting
 * thread. do_command sends the request, ends the record and reads the code; a failed step sets the
 * status to 0, and reInit decides about another attempt. The destructor posts rc_, so the
 * requester wakes only when the transaction is being destroyed, and must keep the request and the
 * result alive until then.
 */
#include "schedd/commands/MakeReservationOutbound.h"

#include "runtime/base/Log.h"
#include "runtime/model/Reservation.h"
#include "runtime/model/ReservationParms.h"
#include "runtime/stream/ZqStream.h"

namespace {
constexpr uint64_t kReservations = 0x100000000ULL;
}  // namespace

void ReservationResult::post(int code) {
    std::lock_guard<std::mutex> hold(lock_);
    // The first code stays; a later post changes nothing.
    if (done_) return;
    done_ = true;
    code_ = code;
    // Notifying with lock_ held keeps the waiter from leaving wait(), and perhaps destroying the
    // result, before this call is done.
    posted_.notify_all();
}

int ReservationResult::wait() {
    std::unique_lock<std::mutex> hold(lock_);
    // Testing done_ also covers a code posted before the wait began and a spurious wake-up.
    posted_.wait(hold, [this] { return done_; });
    return code_;
}

MakeReservationOutboundTransaction::MakeReservationOutboundTransaction(
    ZqMakeReservationParms *request, ReservationResult *result)
    : OutboundTransAction(123, ZQ_SOCKET_STREAM), request_(request), result_(result) {}

MakeReservationOutboundTransaction::~MakeReservationOutboundTransaction() {
    // A transaction dropped unsent (the queue closed at shutdown) still
    // wakes its requester.
    if (result_) result_->post(rc_);
}

string MakeReservationOutboundTransaction::name() const {
    return string::format("%s.%d.r", request_->host.c_str(), request_->number);
}

void MakeReservationOutboundTransaction::do_command() {
    const string id = name();
    dprintfx(kReservations, "RES: MakeReservationOutboundTransaction::do_command: send request to make reservation %s to CM\n", id.c_str());
    stream_->encode();
    Element *request = request_;
    if (!stream_->route(request)) {
        dprintfx(D::ALWAYS, "RES: MakeReservationOutboundTransaction::do_command: Cannot send reservation_request for %s. Will retry.\n", id.c_str());
        status_ = 0;
        return;
    }
    dprintfx(kReservations, "RES: MakeReservationOutboundTransaction::do_command: endofrecord\n");
    if (!stream_->endofrecord(1)) {
        dprintfx(D::ALWAYS, "RES: MakeReservationOutboundTransaction::do_command: Cannot send endofrecord. Will retry.\n");
        status_ = 0;
        return;
    }
    dprintfx(kReservations, "RES: MakeReservationOutboundTransaction::do_command: receive acknowledgement from CM\n");
    stream_->decode();
    int rc = 0;
    if (!stream_->route(rc) || !stream_->skiprecord()) {
        dprintfx(D::ALWAYS, "RES: MakeReservationOutboundTransaction::do_command: Cannot receive acknowledgement. Will retry.\n");
        status_ = 0;
        return;
    }
    // Set only once the whole answer is in, so a broken attempt leaves kNoAnswer. A refusal by the
    // manager is an answer too: the status still becomes 1.
    rc_ = rc;
    if (rc != 0)
        dprintfx(kReservations, "RES: MakeReservationOutboundTransaction::do_command: CM failed to make reservation %s, rc=%d(%s).\n", id.c_str(), rc, reservation_rc(rc));
    else
        dprintfx(kReservations, "RES: MakeReservationOutboundTransaction::do_command: CM made reservation %s, rc=%d(%s).\n", id.c_str(), rc,
                 reservation_rc(rc));
    status_ = 1;
}

int MakeReservationOutboundTransaction::reInit(int) {
    ++tries_;
    // With the limit at 2, the first two failures count 1 and 2 and are retried; the third counts
    // 3 and gives up.
    if (tries_ <= triesLimit_) return kRetry;
    dprintfx(D::ALWAYS,
             "RES: Tried to send request to make reservation %s.%d.r to CM %d times. Giving up.\n",
             request_->host.c_str(), request_->number, tries_);
    return kGiveUp;
}
