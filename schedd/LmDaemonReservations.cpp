// The reservation tree: reservation numbers, users' reservation requests
// forwarded to the central manager, and the manager's changes, removals,
// step bindings and full exchanges. Every change of the tree is made under
// its lock taken exclusively; the queue file's writes made under it are
// waited for once it is released.
#include <ctime>
#include <memory>

#include "runtime/base/Log.h"
#include "runtime/model/Job.h"
#include "runtime/model/Reservation.h"
#include "runtime/model/ReservationParms.h"
#include "runtime/net/PeerIdentity.h"
#include "runtime/net/Socket.h"
#include "runtime/store/ReservationQueue.h"
#include "runtime/stream/ZqStream.h"
#include "schedd/HistoryFile.h"
#include "schedd/LmDaemon.h"
#include "schedd/LmStep.h"
#include "schedd/ScheddStep.h"
#include "schedd/commands/AdminInbound.h"
#include "schedd/commands/MakeReservationOutbound.h"

namespace {
// kAdded contains the kReservations bit and one more: 0x104000000 is 0x100000000 | 0x4000000.
constexpr uint64_t kReservations = 0x100000000ULL;
constexpr uint64_t kAdded = 0x104000000ULL;

// Counts by walking the whole tree, so the cost grows with the number of reservations, and the
// tree must not change during the walk.
int treeSize(BTreePath<Reservation, string> &tree) {
    int size = 0;
    SimpleVector<BT_Path::PList> walk(0, 5);
    for (Reservation *r = tree.locate_first(walk); r; r = tree.locate_next(walk)) ++size;
    return size;
}
}  // namespace

// Takes the lock exclusively. Each path out of a caller has to release it through
// unlockScheddReservationTree, early returns included. The value logged before and after the wait
// shows in the log which label was left waiting.
void LmDaemon::lockScheddReservationTree(const char *label) {
    dprintfx(D::LOCKS, "RES: %s: Attempting to get globalScheddReservationTreeLock, value = %d\n",
             label, globalScheddReservationTreeLock.value());
    globalScheddReservationTreeLock.p();
    dprintfx(D::LOCKS, "RES: %s: Got globalScheddReservationTreeLock lock, value = %d\n", label,
             globalScheddReservationTreeLock.value());
}

// Takes a share, which is enough to walk the tree but not to change it. syncReservations uses it
// while it takes its snapshot.
void LmDaemon::shareScheddReservationTree(const char *label) {
    dprintfx(D::LOCKS,
             "RES: %s: Attempting to get share of globalScheddReservationTreeLock, value = %d\n",
             label, globalScheddReservationTreeLock.value());
    globalScheddReservationTreeLock.pr();
    dprintfx(D::LOCKS, "RES: %s: Got share of globalScheddReservationTreeLock lock, value = %d\n",
             label, globalScheddReservationTreeLock.value());
}

// Returns null when the id is not in the tree. No reference is added for the caller, so the
// pointer holds just as long as the tree lock does; whoever needs it longer takes a reference
// first, as removeReservation does.
Reservation *LmDaemon::findReservation(const string &id) {
    SimpleVector<BT_Path::PList> path(0, 5);
    string key = id;
    return reservations_.locate_value(path, &key);
}

// Adds the reservation with a reference that belongs to the tree. If the id is already there it
// returns false, takes no reference and leaves the old entry, so a replacement has to call
// dropReservation first.
bool LmDaemon::insertReservation(Reservation *r, const char *label) {
    SimpleVector<BT_Path::PList> path(0, 5);
    string key = r->id();
    // The failed lookup also leaves in path the place where insert_element then puts the new
    // entry.
    if (reservations_.locate_value(path, &key)) return false;
    r->get_ref(label);
    reservations_.insert_element(path, r);
    return true;
}

// Takes the entry out and gives back the tree's reference. That may be the last one, so a caller
// that goes on using the reservation must hold its own. An id that is not in the tree is ignored.
void LmDaemon::dropReservation(const string &id, const char *label) {
    SimpleVector<BT_Path::PList> path(0, 5);
    string key = id;
    Reservation *r = reservations_.locate_value(path, &key);
    if (!r) return;
    reservations_.delete_element(path);
    r->rel_ref(label);
}

// Being static, it reaches the tree through theLmDaemon. It returns 0 in every case, also when
// there is no daemon, no reservation or a duplicate id.
int LmDaemon::reservationFromSpool(Reservation *r) {
    static const char *const label = "static int LmDaemon::reservationFromSpool(Reservation*)";
    LmDaemon *d = theLmDaemon;
    if (!d || !r) return 0;
    // A second record of one id: the first stands.
    if (!d->insertReservation(r, label)) return 0;
    dprintfx(kAdded,
             "RES: LmDaemon::reservationFromSpool: Reservation %s has been added to globalScheddReservationTreePath(size=%d).\n",
             r->id().c_str(), treeSize(d->reservations_));
    string text;
    dprintfx(kReservations, "\n%s\n", r->to_string(text).c_str());
    return 0;
}

// The number is drawn under the tree lock, so two requests cannot draw at the same time, nor can
// one draw while syncReservations calls setCluster. Without a reservation queue the result is -1,
// the same as when the queue has no number to give.
int LmDaemon::createRid() {
    static const char *const label = "int LmDaemon::createRid()";
    lockScheddReservationTree(label);
    const int number = reservationQueue_ ? reservationQueue_->getCluster() : -1;
    unlockScheddReservationTree(label);
    if (number == -1) {
        dprintfx(D::ALWAYS, "Error: reservationQueue return -1 as the next Reservation ID.\n");
        return -1;
    }
    return number;
}

// Reads one request, completes it with number, host and proven user, has the central manager
// decide, binds the job if asked to, and answers. The answer is two records, first the return code
// and then number and host; both are attempted after a refusal too. A request that cannot be
// decoded gets no answer.
void LmDaemon::makeReservationCommand(ZqStream &s) {
    static const char *const label = "void LmDaemon::makeReservationCommand(ZqStream&)";
    s.decode();
    Element *read = nullptr;
    const bool decoded = Element::route_decode(s, read) && s.skiprecord();
    auto *request = dynamic_cast<ZqMakeReservationParms *>(read);
    if (!decoded || !request) {
        dprintfx(D::ALWAYS, "RES: LmDaemon::makeReservationCommand: Cannot receive reservation request.\n");
        if (read) read->deallocate();
        return;
    }
    // From here the holder looks after the element, which the early return above had to deallocate
    // by hand.
    ElementHolder holder(read);
    request->number = createRid();
    request->host = Socket::localHostName();
    // Who asks is the user the connection proved, never a name it sent.
    const PeerIdentity &peer = currentPeerIdentity();
    request->user = peer.isUser() ? peer.userName : string();
    // A connection that proved no user has the empty name and so never counts as administrator.
    request->administrator = !request->user.empty() && isClusterAdministrator(request->user);
    dprintfx(kReservations, "RES: LmDaemon::makeReservationCommand: request:\n%s", request->printData().c_str());
    const bool forStep = request->kind == ZqMakeReservationParms::kForJobStep;
    if (forStep) {
        // A step whose arrival is still being handled is waited for.
        if (ScheddStep *record = registry().findStep(request->stepId, label)) {
            // Nothing is done under the lock: getting it is the point, since whoever is still
            // working on the step holds it until then.
            record->Lock(label);
            dprintfx(kReservations, "RES: %s: Wait for the jobstep %s to be queued to the CM.\n",
                     label, request->stepId.c_str());
            record->UnLock(label);
            record->rel_stepRef(label);
        }
    }
    int rc = 0;
    // createRid's -1 ends here. The central manager is not asked, but the client still receives -9
    // and the number.
    if (request->number < 1) {
        rc = -9;
        dprintfx(kReservations, "RES: LmDaemon::makeReservationCommand: ack = %d(%s), rid = %d\n", rc, reservation_rc(rc),
                 request->number);
    } else {
        // The result lives on this stack while the transaction holds its address, so wait() must
        // return before the block is left.
        ReservationResult result;
        auto *t = new MakeReservationOutboundTransaction(request, &result);
        // The extra reference keeps the transaction alive until queueNegotiator has returned, even
        // if it is finished with before that.
        t->get_ref(label);
        queueNegotiator(t);
        t->rel_ref(label);
        // Other transactions go on while the central manager decides.
        const bool control = Thread::holdsControl();
        // Control is given up for the wait and taken back only if this thread held it on entry;
        // otherwise it would leave the method holding something it did not have.
        if (control) Thread::loseControl();
        rc = result.wait();
        if (control) Thread::gainControl();
        dprintfx(kReservations, "RES: LmDaemon::makeReservationCommand: ack = %d(%s)\n", rc, reservation_rc(rc));
    }
    // The job is bound only after the central manager has accepted the reservation. The id is
    // built from host and number: "node1" and 12 give "node1.12.r".
    if (rc == 0 && forStep && request->binding)
        bindJobToReservation(request->stepId,
                             string::format("%s.%d.r", request->host.c_str(), request->number));
    s.encode();
    if (!s.route(rc) || !s.endofrecord(1))
        dprintfx(D::ALWAYS, "RES: LmDaemon::makeReservationCommand: Error sending ack\n");
    int number = request->number;
    string host = request->host;
    if (!s.route(number) || !s.route(host) || !s.endofrecord(1))
        dprintfx(D::ALWAYS, "RES: LmDaemon::makeReservationCommand: Error sending the reservation id\n");
}

// Sets the reservation on every step of the job, not just the one named, provided the job's first
// step has reservationBound() equal to 1. Otherwise the job is left as it is.
void LmDaemon::bindJobToReservation(const string &stepId, const string &reservationId) {
    static const char *const label = "void LmDaemon::bindJobToReservation()";
    ScheddStep *record = registry().findStep(stepId, label);
    if (!record) return;
    Job *job = record->step() ? record->step()->job() : nullptr;
    JobStep::Cursor cursor = nullptr;
    Step *first = job ? job->getFirstJobStep(cursor) : nullptr;
    if (first && first->reservationBound() == 1) {
        // The writes are collected and waited for after the loop, so no step lock is held during a
        // wait and the steps do not wait one by one.
        std::vector<JobQueue::Pending> writes;
        cursor = nullptr;
        for (Step *st = job->getFirstJobStep(cursor); st; st = job->getNextJobStep(cursor)) {
            JobQueue::Pending pending;
            st->stepLock().p();
            st->setReservationId(reservationId);
            // A failed update is logged and the loop goes on; the step keeps its new id in memory.
            // Without a job queue each update counts as failed, so writes stays empty and the wait
            // loop below never touches the null pointer.
            const int stored = jobQueue_ ? jobQueue_->update(*st, &pending) : -1;
            st->stepLock().v();
            if (stored == 0) writes.push_back(pending);
            else
                dprintfx(D::ALWAYS, "RES: JobQueue update failed for Step %s.\n", st->id().c_str());
        }
        for (const JobQueue::Pending &p : writes) jobQueue_->waitDurable(p);
    }
    record->rel_stepRef(label);
}

// An occurrenceMarker of -1 means the whole reservation is meant: it replaces the entry with the
// same id, or is added as new. With any other marker the received object is handed to the existing
// entry as its first occurrence, and the queue file is not written.
void LmDaemon::changeReservation(Reservation *received) {
    static const char *const label = "void LmDaemon::changeReservation(Reservation*)";
    // This points into received, so received has to stay alive and keep its id until the last log
    // line.
    const char *id = received->id().c_str();
    lockScheddReservationTree(label);
    Reservation *existing = findReservation(received->id());
    JobQueue::Pending pending;
    int written = -1;
    if (received->occurrenceMarker == -1) {
        if (existing) {
            dprintfx(kReservations,
                     "RES: ChangeReservationCmd: Delete existing reservation %s in globalScheddReservationTreePath.\n",
                     id);
            // The old entry must go first, because insertReservation refuses an id that is still
            // in the tree.
            dropReservation(received->id(), label);
            written = reservationQueue_ ? reservationQueue_->update(*received, &pending) : -1;
            dprintfx(kReservations,
                     "RES: ChangeReservationCmd: Update Reservation %s in ReservationQueue, rc=%d.\n",
                     id, written);
        } else {
            written = reservationQueue_ ? reservationQueue_->store(*received, &pending) : -1;
            dprintfx(kReservations,
                     "RES: ChangeReservationCmd: Store Reservation %s in ReservationQueue, rc=%d.\n",
                     id, written);
        }
        // The tree takes the new reservation whatever the queue write returned, so a failed write
        // shows in the logged rc only.
        insertReservation(received, label);
        dprintfx(kReservations,
                 "RES: ChangeReservationCmd: Added Reservation %s: globalScheddReservationTreePath.size()=%d\n",
                 id, treeSize(reservations_));
    } else if (!existing) {
        dprintfx(D::ALWAYS,
                 "RES: ChangeReservationCmd: failed to find reservation  %s in globalScheddReservationTreePath.\n",
                 id);
    } else {
        dprintfx(kReservations,
                 "RES: ChangeReservationCmd: Update only an occurrence of existing reservation %s in globalScheddReservationTreePath.\n",
                 id);
        existing->setFirstOccurrence(received);
    }
    unlockScheddReservationTree(label);
    // written is 0 only after a successful call on the queue, so the pointer is known not to be
    // null here.
    if (written == 0) reservationQueue_->waitDurable(pending);
}

// Removes a whole reservation or some of its occurrences. What is to go is first listed in
// pendingRemovals, then the history text is taken, then queue and tree are changed, all under the
// tree lock; the waits for the disk come after it is released. Returns -1 for an unknown id,
// otherwise 0, also when the queue write failed.
int LmDaemon::removeReservation(const string &id, int actualEnd, int type,
                                const std::vector<int> &canceled) {
    static const char *const label = "int LmDaemon::removeReservation()";
    lockScheddReservationTree(label);
    Reservation *r = findReservation(id);
    if (!r) {
        dprintfx(D::ALWAYS, "RES: RemoveReservationCmd: Cannot locate reservation with id: %s.\n",
                 id.c_str());
        unlockScheddReservationTree(label);
        return -1;
    }
    // The lists change under the reservation's own lock, which a sender
    // of the reservation holds while it encodes it.
    r->lock().p();
    r->pendingRemovals.clear();
    // Decides further down between taking the reservation out of queue and tree and merely
    // rewriting its record. It is set for type 0 and in the last branch, which picks the
    // occurrence itself.
    bool whole = type == 0;
    if (whole) {
        r->pendingRemovals.push_back(-1);
    } else if (!canceled.empty() && canceled.front() != -1) {
        // Occurrences already canceled and any -1 after the first place are skipped: with 3
        // already canceled, the list 3, -1, 5 leaves just 5 pending.
        for (int occurrence : canceled)
            if (occurrence != -1 && !r->isCanceled(occurrence))
                r->pendingRemovals.push_back(occurrence);
    } else {
        // The occurrence running now, or the next one.
        const int64_t now = time(nullptr);
        const RecurringSchedule schedule = r->schedule();
        const int64_t g = schedule.indexAfter(now);
        int64_t h = 0;
        // The occurrence before g is taken while it still runs. With starts at 1000, 2000 and 3000
        // and a duration of 300, a now of 2100 gives g = 2 and, as 2300 is past now, h = 1; a now
        // of 2500 gives h = 2. When g is not positive, h stays 0.
        if (g > 0)
            h = schedule.timeAtIndex(g - 1) + r->duration > now ? g - 1 : g;
        if (!r->isCanceled(static_cast<int>(h))) r->pendingRemovals.push_back(static_cast<int>(h));
        whole = true;
    }
    r->lock().v();
    // dropReservation below may give back the tree's reference, and the history is appended after
    // that, so this method needs one of its own.
    r->get_ref(label);
    // Null when reservation accounting is off; then neither the end time nor the text for the
    // history is prepared.
    std::shared_ptr<ReservationHistoryFile> history =
        accountingOn(kReservationAccounting) ? reservationHistoryFile() : nullptr;
    if (history) {
        dprintfx(kReservations, "RES: RemoveReservationCmd: Appending reservation %s to history file.\n",
                 id.c_str());
        if (type == 1) {
            int occurrence = -1;
            cut_occurrence_id(id, occurrence);
            const int64_t start = r->schedule().timeAtIndex(occurrence);
            // A negative time means the schedule has no start for this occurrence, and the
            // reservation keeps the start time it had.
            if (start >= 0) {
                r->lock().p();
                r->startTime = start;
                r->lock().v();
            }
            if (Reservation *first = r->firstOccurrence()) first->setActualReservationEndTime(actualEnd);
        } else {
            r->setActualReservationEndTime(actualEnd);
        }
    }
    // The history's text is taken while no other change can come; its
    // sync and the queue's are waited for with the tree free.
    string text;
    if (history) r->to_string(text);
    JobQueue::Pending pending;
    int written = -1;
    if (whole) {
        written = reservationQueue_ ? reservationQueue_->eliminate(id, &pending) : -1;
        dprintfx(kReservations,
                 "RES: RemoveReservationCmd: Removed Reservation %s from ReservationQueue, rc=%d.\n",
                 id.c_str(), written);
        dprintfx(kReservations,
                 "RES: RemoveReservationCmd: Delete existing reservation %s in globalScheddReservationTreePath.\n",
                 id.c_str());
        dropReservation(id, label);
    } else {
        r->lock().p();
        // The pending occurrences become canceled ones in one step under the reservation's lock,
        // so a sender holding that lock sees them in one list or the other. The record is written
        // afterwards, with the lists in their final state.
        for (int occurrence : r->pendingRemovals) r->canceledOccurrences.push_back(occurrence);
        r->pendingRemovals.clear();
        r->lock().v();
        written = reservationQueue_ ? reservationQueue_->update(*r, &pending) : -1;
    }
    unlockScheddReservationTree(label);
    if (history) history->append(r, {text + "\n"});
    if (written == 0) reservationQueue_->waitDurable(pending);
    r->rel_ref(label);
    return 0;
}

// Binds one step to a reservation, replacing whatever reservation it had and clearing its
// reservation request.
void LmDaemon::jobBind(const string &stepId, const string &reservationId, int method) {
    static const char *const label = "RES: JobBindCmd: findStep";
    ScheddStep *record = registry().findStep(stepId, label);
    if (!record) {
        dprintfx(D::ALWAYS, "RES: JobBindCmd: Cannot find step %s.\n", stepId.c_str());
        return;
    }
    LmStep *step = record->step();
    JobQueue::Pending pending;
    int stored = -1;
    // The step lock covers the changes and the update, so the record handed to the queue has all
    // three fields from the same binding. The wait for the disk comes after the lock is released.
    step->stepLock().p();
    const string old = step->reservationId();
    step->setReservationId(reservationId);
    step->setReservationRequest(string());
    // Method 8 is kept; any other value is stored as 4.
    step->setReservationBinding(method == 8 ? 8 : 4);
    dprintfx(kReservations, "RES: JobBindCmd: step %s: change reservation_id from (%s) to (%s).\n",
             stepId.c_str(), old.c_str(), reservationId.c_str());
    stored = jobQueue_ ? jobQueue_->update(*step, &pending) : -1;
    step->stepLock().v();
    // The wait is reached only if the update returned 0, which also means that there is a job
    // queue. A failure of either is logged once.
    if (stored != 0 || jobQueue_->waitDurable(pending) != 0)
        dprintfx(D::ALWAYS, "RES: JobBindCmd: JobQueue update failed for Step %s.\n",
                 stepId.c_str());
    record->rel_stepRef(label);
}

// Sends all reservations, then an end marker, and reads the central manager's list back from the
// same stream, which must be set to encode on entry. Returns 1 if the exchange went through and 0
// if not. Reservations received before a failure are still applied.
int LmDaemon::syncReservations(ZqStream &s) {
    static const char *const label = "int LmDaemon::syncReservations(ZqStream&)";
    dprintfx(0x100100000ULL, "RES_SYNC: Sending all reservations to CM.\n");
    std::vector<Reservation *> snapshot;
    // The tree is held just long enough to copy the pointers and take a reference to each, so a
    // slow connection does not keep others from changing it.
    shareScheddReservationTree(label);
    {
        SimpleVector<BT_Path::PList> walk(0, 5);
        for (Reservation *r = reservations_.locate_first(walk); r;
             r = reservations_.locate_next(walk)) {
            r->get_ref(label);
            snapshot.push_back(r);
        }
    }
    unlockScheddReservationTree(label);
    size_t sent = 0;
    bool ok = true;
    // sent is raised after a failed send too, before ok is tested. If the third reservation fails,
    // at index 2, its reference is given back in the loop and sent is 3, so the clean-up below
    // starts with the first one not yet released.
    for (; sent < snapshot.size() && ok; ++sent) {
        Reservation *r = snapshot[sent];
        dprintfx(D::LOCKS, "RES: %s: Attempting to lock Reservation %s for read, value = %d\n",
                 label, r->id().c_str(), r->lock().value());
        r->lock().pr();
        dprintfx(D::LOCKS, "RES: %s: Got Reservation read lock, value = %d\n", label,
                 r->lock().value());
        dprintfx(kReservations, "RES_SYNC: Sending reservation %s.\n", r->id().c_str());
        // Under the lock a removal's changes of the occurrence lists wait.
        Element *e = r;
        ok = s.route(e);
        dprintfx(D::LOCKS, "RES: %s: Releasing lock on Reservation %s , value = %d\n", label,
                 r->id().c_str(), r->lock().value());
        r->lock().v();
        r->rel_ref(label);
    }
    if (!ok) {
        dprintfx(D::ALWAYS, "RES_SYNC: Error sending reservations to CM.\n");
        for (; sent < snapshot.size(); ++sent) snapshot[sent]->rel_ref(label);
        return 0;
    }
    dprintfx(kReservations, "RES_SYNC: Sending end of reservations marker.\n");
    // An integer element in place of a reservation marks the end of the list; the central
    // manager's list is ended the same way.
    ElementHolder marker(Element::allocate_int(-1));
    Element *end = marker.get();
    if (!s.route(end)) {
        dprintfx(D::ALWAYS, "RES_SYNC: Error sending end of reservations marker to CM.\n");
        return 0;
    }
    dprintfx(kReservations, "RES_SYNC: Sending endofrecord.\n");
    if (!s.endofrecord(1)) {
        dprintfx(D::ALWAYS, "RES_SYNC: Error sending endofrecord to CM.\n");
        return 0;
    }
    s.decode();
    dprintfx(0x100100000ULL, "RES_SYNC: Receiving reservations from CM.\n");
    std::vector<Reservation *> received;
    int rc = 1;
    // If the incoming record cannot be opened, rc is 0 and the loop below does not run, so nothing
    // is applied.
    if (!s.skiprecord()) {
        dprintfx(D::ALWAYS, "RES_SYNC: Error receiving reservations from CM.\n");
        rc = 0;
    }
    while (rc) {
        Element *e = nullptr;
        if (!Element::route_decode(s, e) || !e) {
            dprintfx(D::ALWAYS, "RES_SYNC: Error receiving reservations from CM.\n");
            rc = 0;
            break;
        }
        if (auto *r = dynamic_cast<Reservation *>(e)) {
            // This reference lasts until the reservation has been applied below. It is separate
            // from the one the tree takes on insertion.
            r->get_ref(label);
            dprintfx(kReservations, "RES_SYNC: Receiving reservation %s, update_count %d, from CM.\n",
                     r->id().c_str(), r->updateCount);
            received.push_back(r);
            continue;
        }
        if (e->type() == ZQ_TYPE_INT)
            dprintfx(kReservations, "RES_SYNC: End of reservations from CM.\n");
        else
            dprintfx(D::ALWAYS, "RES_SYNC: Received unexpected data type (%d:%s) from CM.\n",
                     e->sub_type(), e->type_name());
        e->deallocate();
        break;
    }
    // Applied one at a time, each under the tree lock of its own; the
    // records are kept in the order written, so the last one's durability
    // is every one's.
    JobQueue::Pending last;
    bool written = false;
    for (Reservation *r : received) {
        JobQueue::Pending pending;
        int stored = -1;
        // Locking anew for each reservation lets other users of the tree in between two of them.
        lockScheddReservationTree(label);
        if (findReservation(r->id())) {
            dprintfx(kReservations, "RES_SYNC: Replacing existing reservation with reservation from CM.\n");
            // received still holds a reference to the new object, and the old entry must be gone
            // before insertReservation will accept the id.
            dropReservation(r->id(), label);
            stored = reservationQueue_ ? reservationQueue_->update(*r, &pending) : -1;
            dprintfx(kReservations, "RES_SYNC: Update Reservation %s in ReservationQueue, rc=%d.\n",
                     r->id().c_str(), stored);
        } else {
            if (reservationQueue_) reservationQueue_->setCluster(r->number);
            stored = reservationQueue_ ? reservationQueue_->store(*r, &pending) : -1;
            dprintfx(kReservations, "RES_SYNC: Store Reservation %s in ReservationQueue, rc=%d.\n",
                     r->id().c_str(), stored);
        }
        insertReservation(r, label);
        unlockScheddReservationTree(label);
        if (stored == 0) {
            // Only a successful write replaces last, so a failure at the end of the list leaves
            // the latest successful one to wait for.
            last = pending;
            written = true;
        }
        r->rel_ref(label);
    }
    // If nothing was written, last was never filled in, and there may be no queue at all, so the
    // wait is skipped.
    if (written) reservationQueue_->waitDurable(last);
    dprintfx(0x100100000ULL, "RES_SYNC: Sent %d reservations to CM, received %d reservations from CM.\n",
             static_cast<int>(sent), static_cast<int>(received.size()));
    return rc;
}
