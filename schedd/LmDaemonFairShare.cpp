// Fair share at a step's end: the step's usage is charged to its owner
// and group in the daemon's table (stored in the fair-share queue once the
// table's lock is released, and synced once the step's lock is too), and for a completed step of the built-in
// scheduler also sent to the central manager.
#include "runtime/base/Log.h"
#include "schedd/FairShareHashtable.h"
#include "schedd/LmDaemon.h"
#include "schedd/StatusStoreScope.h"
#include "schedd/commands/SendFairShareDataOutbound.h"

void LmDaemon::chargeFairShare(std::unique_ptr<FairShareHashtable> data, const char *label,
                               bool send) {
    if (!data) return;
    // The entries are written (not yet synced) under the table's lock, so
    // that the file takes the table's changes in the order the table did.
    fairShareTable_->lockForWrite(label);
    const auto changed = fairShareTable_->do_add(*data, label);
    JobQueue::Pending last;
    const bool wrote = fairShareTable_->write(changed, last);
    fairShareTable_->unlock(label);
    FairShareHashtable *table = fairShareTable_;
    auto *sent = send ? new SendFairShareDataOutboundTransaction(data.release(), true) : nullptr;
    // Within a status report the entries' sync is waited for once the
    // step's lock is let go (and after the report's own changes); the data
    // goes to the central manager once stored.
    StatusStoreScope::afterDurable([this, table, wrote, last, sent] {
        if (wrote) table->waitStored(last);
        if (sent) queueJobUpdateToNegotiator(sent);
    });
}
