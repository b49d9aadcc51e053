/*
 * Decodes reservation requests from the stream and hands them to the daemon object, which does the
 * actual work. Changing a reservation and binding a job are answered with 0 once the request is
 * read, before the daemon acts; removing one is answered with the daemon's own result. In the
 * handlers that answer here, status_ reflects the exchange over the stream, not the success of the
 * operation.
 */
#include "schedd/commands/ReservationInbound.h"

#include <vector>

#include "runtime/base/Log.h"
#include "runtime/model/Reservation.h"
#include "runtime/stream/ZqStream.h"
#include "schedd/LmDaemon.h"

namespace {
constexpr uint64_t kCommand = 0x20000000000ULL;
constexpr uint64_t kReservations = 0x100000000ULL;

// Switches the stream to encoding, so nothing more of the request can be read after it without
// another decode(). The value and the end of the record must both go out for a true result.
bool sendInt(ZqStream &s, int value) {
    s.encode();
    return s.route(value) && s.endofrecord(1);
}

// A list of integers as the element form carries one; false when what
// arrived is not such a list.
bool readIntList(ZqStream &s, std::vector<int> &out) {
    Element *read = nullptr;
    if (!Element::route_decode(s, read) || !read) return false;
    ElementHolder holder(read);
    std::vector<Element *> *items = nullptr;
    if (!read->to_vector(items) || !items) return false;
    // Values are appended as they are converted: a list of 3, 5 and a non-integer returns false
    // with 3 and 5 already in out, so out is only meaningful after a true result.
    for (Element *item : *items) {
        int n = 0;
        if (!item || !item->to_int(n)) return false;
        out.push_back(n);
    }
    return true;
}
}  // namespace

void MakeReservationInboundTransaction::do_command() {
    dprintfx(kCommand, "@@@ MakeReservationCmd\n");
    if (LmDaemon::theLmDaemon) LmDaemon::theLmDaemon->makeReservationCommand(*stream_);
}

void ChangeReservationInboundTransaction::do_command() {
    static const char *const label = "virtual void ChangeReservationInboundTransaction::do_command()";
    dprintfx(kCommand, "@@@ ChangeReservationCmd\n");
    stream_->decode();
    Element *read = nullptr;
    const bool decoded = Element::route_decode(*stream_, read) && stream_->skiprecord();
    // The cast gives null both for a missing element and for one of another type. The original
    // pointer is kept in read so that an element of the wrong type can still be deallocated below.
    auto *r = dynamic_cast<Reservation *>(read);
    if (!decoded || !r) {
        dprintfx(D::ALWAYS,
                 "RES: ChangeReservationCmd: failed to receive a Reservation object from the CM.\n");
        if (read) read->deallocate();
        status_ = 0;
        return;
    }
    // Keeps the reservation alive for the logging and the daemon call, whatever the daemon does
    // with its own references.
    r->get_ref(label);
    // The answer confirms receipt only. If it cannot be sent, status_ becomes 0 but the change is
    // still applied.
    status_ = sendInt(*stream_, 0);
    string text;
    dprintfx(kReservations, "RES: ChangeReservationCmd: Received Reservation %s from the CM.\n",
             r->id().c_str());
    dprintfx(kReservations, "%s\n", r->to_string(text).c_str());
    if (LmDaemon::theLmDaemon) LmDaemon::theLmDaemon->changeReservation(r);
    r->rel_ref(label);
}

// A refused removal whose -1 was sent leaves status_ at 1, since only the sending is recorded.
void RemoveReservationInboundTransaction::answer(int value) { status_ = sendInt(*stream_, value); }

// The fields arrive as id, end time, type and list of cancelled occurrences. The first one that
// cannot be read stops the command with -1, and the daemon is not called with a partial request.
void RemoveReservationInboundTransaction::do_command() {
    dprintfx(kCommand, "@@@ RemoveReservationCmd\n");
    stream_->decode();
    string id;
    if (!stream_->route(id)) {
        dprintfx(D::ALWAYS, "RES: RemoveReservationCmd: Cannot receive reservation_id from CM.\n");
        return answer(-1);
    }
    dprintfx(kReservations, "RES: RemoveReservationCmd: Received reservation_id=%s\n", id.c_str());
    int end = 0;
    if (!stream_->route(end)) {
        dprintfx(D::ALWAYS,
                 "RES: RemoveReservationCmd: Cannot receive actual reservation end time from CM.\n");
        return answer(-1);
    }
    dprintfx(kReservations, "RES: RemoveReservationCmd: Received actual reservaiton end time %d\n",
             end);
    int type = 0;
    if (!stream_->route(type)) {
        dprintfx(D::ALWAYS, "RES: RemoveReservationCmd: Cannot receive _res_type from CM.\n");
        return answer(-1);
    }
    std::vector<int> canceled;
    // The rest of the record is skipped only after the list was read in full; either failure
    // refuses the whole request.
    if (!readIntList(*stream_, canceled) || !stream_->skiprecord()) {
        dprintfx(D::ALWAYS,
                 "RES: RemoveReservationCmd: Cannot receive _canceled_occurrences from CM.\n");
        return answer(-1);
    }
    dprintfx(kReservations,
             "RES: RemoveReservationCmd: Received the type of reservation to be removed %d\n", type);
    LmDaemon *d = LmDaemon::theLmDaemon;
    answer(d ? d->removeReservation(id, end, type, canceled) : -1);
}

// Unlike a removal, a request that cannot be read gets no answer here: status_ is set to 0 and the
// binding is not attempted.
void JobBindInboundTransaction::do_command() {
    dprintfx(kReservations, "RES: Enter JobBindInboundTransaction::do_command\n");
    stream_->decode();
    string stepId, reservationId;
    int method = 0;
    if (!stream_->route(stepId)) {
        dprintfx(D::ALWAYS, "RES: JobBindCmd: Cannot receive stepid from CM.\n");
        status_ = 0;
        return;
    }
    dprintfx(kReservations, "RES: JobBindCmd: Received stepid=%s\n", stepId.c_str());
    dprintfx(kCommand, "@@@ JobBindCmd: stepid %s\n", stepId.c_str());
    if (!stream_->route(reservationId)) {
        dprintfx(D::ALWAYS, "RES: JobBindCmd: Cannot receive reservation_id from CM.\n");
        status_ = 0;
        return;
    }
    dprintfx(kReservations, "RES: JobBindCmd: Received reservation_id=%s\n", reservationId.c_str());
    if (!stream_->route(method) || !stream_->skiprecord()) {
        dprintfx(D::ALWAYS, "RES: JobBindCmd: Cannot receive step reservation_binding_method from CM.\n");
        status_ = 0;
        return;
    }
    dprintfx(kReservations, "RES: JobBindCmd: Received reservation_binding_method=%d\n", method);
    status_ = sendInt(*stream_, 0);
    dprintfx(kReservations, "RES: JobBindCmd: send_ack to CM, rc = %d\n", status_);
    if (LmDaemon::theLmDaemon) LmDaemon::theLmDaemon->jobBind(stepId, reservationId, method);
}

// The drain has to come before the base class call, which begins the transaction's own logging.
void SendAllReservationsInboundTransaction::log_trans_start() {
    if (LmDaemon::theLmDaemon) LmDaemon::theLmDaemon->drainNegotiator();
    InboundCmTransAction::log_trans_start();
}

void SendAllReservationsInboundTransaction::do_command() {
    dprintfx(kCommand, "@@@ SEND_ALL_RESERVATIONS from CM\n");
    dprintfx(0x100100000ULL, "RES: SEND_ALL_RESERVATIONS received from CM.\n");
    stream_->decode();
    // The request carries no fields that are read here, just the end of its record, which must be
    // consumed before the stream is turned round for the reply.
    if (!stream_->skiprecord()) {
        dprintfx(D::ALWAYS, "RES:  Error receiving first endofrecord.\n");
        status_ = 0;
        return;
    }
    stream_->encode();
    LmDaemon *d = LmDaemon::theLmDaemon;
    // The daemon writes the reservations to the stream itself and its result becomes the status;
    // without a daemon the command fails.
    status_ = d ? d->syncReservations(*stream_) : 0;
}
