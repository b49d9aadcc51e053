// The daemon's three queue files: created at start-up, and the jobs and
// reservations they hold read into the trees.
#include <sys/stat.h>

#include <cerrno>

#include "runtime/base/Error.h"
#include "runtime/base/Log.h"
#include "runtime/store/FairShareQueue.h"
#include "runtime/store/JobQueue.h"
#include "runtime/store/ReservationQueue.h"
#include "schedd/LmDaemon.h"

namespace {
// The three create methods differ in queue class, file name and error callback, and share one
// template that builds the path, runs the given maker and turns a thrown ZqError into a returned
// one; null means success. createJobQueue also joins the spool's syncs to the queue's when both
// lie on one device. readReservationQueue needs createReservationQueue to have succeeded first,
// and fills the tree under the tree's lock.
constexpr int kCreateFlags = 66;  // O_RDWR | O_CREAT
constexpr int kQueueMode = 0660;
constexpr int kJobQueueType = 2;
constexpr uint64_t kReservations = 0x100000000ULL;

// Creates a queue with the file-creation mask cleared.
template <class Queue, class Make>
ZqError *created(Queue *&slot, string &path, const string &spool, const char *file,
                 const char *function, const char *what, Make make) {
    // Returns before the path or the slot is touched, so both keep what they held.
    if (spool.empty())
        return new ZqError(ENOENT, string::format("%s: Cannot create %s. No spool directory is "
                                                  "configured.", function, what).c_str());
    path = spool + "/" + file;
    // Without this the mask would cut the mode: under 022, 0660 would become 0640 and the group
    // could not write. The mask belongs to the whole process, so it is put back right after the
    // attempt, failed or not.
    mode_t saved = umask(0);
    ZqError *result = nullptr;
    try {
        slot = make(path.c_str());
    } catch (ZqError *thrown) {
        // The new error keeps the code and adds the function and queue to the text. It is built
        // before the delete because it reads the thrown one. The caller owns the result.
        result = new ZqError(thrown->code(), string::format("%s: Cannot create %s. %s", function,
                                                            what, thrown->explain().c_str())
                                                 .c_str());
        delete thrown;
    }
    umask(saved);
    return result;
}
}  // namespace

ZqError *LmDaemon::createReservationQueue() {
    return created(reservationQueue_, reservationQueuePath_, spool_, "reservation_queue",
                   "ZqError* LmDaemon::createReservationQueue()", "reservation queue",
                   [this](const char *p) {
                       return new ReservationQueue(p, kCreateFlags, kQueueMode,
                                                   &LmDaemon::setReservatiohQueueSpoolError, this);
                   });
}

ZqError *LmDaemon::createJobQueue() {
    ZqError *error = created(jobQueue_, jobQueuePath_, spool_, "job_queue",
                             "ZqError* LmDaemon::createJobQueue()", "job queue",
                             [this](const char *p) {
                                 return new JobQueue(p, kCreateFlags, kQueueMode,
                                                     &LmDaemon::setJobQueueSpoolError, this,
                                                     kJobQueueType);
                             });
    // Only after success, as the sharing asks the open queue for its device.
    if (!error) shareSpoolSyncs();
    return error;
}

void LmDaemon::shareSpoolSyncs() {
    // The spool's syncs cover the whole file system: on the queue's own,
    // each also makes the queue's writes durable, so an arrival waits for
    // one shared sync rather than one of each kind.
    struct stat spool;
    dev_t queue = 0;
    // The null test must come before the device call. If either device cannot be read or the two
    // differ, the syncs stay separate, since syncing one file system does nothing for another.
    if (!jobQueue_ || ::stat(spool_.c_str(), &spool) != 0 || jobQueue_->device(queue) != 0 ||
        queue != spool.st_dev)
        return;
    spoolCommit_.shareWith(jobQueue_->syncRider());
}

ZqError *LmDaemon::createFairShareQueue() {
    return created(fairShareQueue_, fairShareQueuePath_, spool_, "fair_share_queue",
                   "ZqError* LmDaemon::createFairShareQueue()", "Fair Share queue",
                   [this](const char *p) {
                       return new FairShareQueue(p, kCreateFlags, kQueueMode,
                                                 &LmDaemon::setFairshareQueueSpoolError, this);
                   });
}

void LmDaemon::readReservationQueue() {
    static const char *const label = "void LmDaemon::readReservationQueue()";
    // Held for the whole scan, so others that take this lock never see a partly filled tree.
    lockScheddReservationTree(label);
    dprintfx(kReservations, "RES: Calling LmDaemon::readReservationQueue\n");
    reservationQueue_->scan([](Reservation *r) {
        // The tree takes its own reference; one it skips goes with ours.
        r->get_ref(label);
        reservationFromSpool(r);
        r->rel_ref(label);
        return 0;
    });
    dprintfx(D::ALWAYS, "RES: %s: Reservation Queue scanned -- Data size = %lld, File size = %lld\n",
             label, reservationQueue_->dataSize(), reservationQueue_->fileSize());
    unlockScheddReservationTree(label);
}

void LmDaemon::unlockScheddReservationTree(const char *label) {
    // Logged before the release, so the value shown is the one from while the lock was still held.
    dprintfx(D::LOCKS, "RES: %s: Releasing globalScheddReservationTreeLock, value = %d\n", label,
             globalScheddReservationTreeLock.value());
    globalScheddReservationTreeLock.v();
}
