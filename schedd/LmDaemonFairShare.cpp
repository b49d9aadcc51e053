// Fair share at a step's end: the step's usage is charged to its owner
// and group in the daemon's table (stored in the fair-share queue once the
// table's lock is released, and synced once the step's lock is too), and
// for a completed step of the built-in scheduler also sent to the central
// manager. The whole table goes with the full job list, or once fair share
// is on again after a send was held back.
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

namespace {
constexpr uint64_t kFairShare = 0x2000000000ULL;
}  // namespace

void LmDaemon::sendFairShareTable() {
    if (fairShareOn()) {
        queueJobUpdateToNegotiator(new SendFairShareDataOutboundTransaction(fairShareTable_, false));
        return;
    }
    if (!fairShareTable_->waitToBeSent.exchange(true))
        dprintfx(kFairShare, "FAIRSHARE: wait_to_be_sent is set to %s in %s\n", "true",
                 fairShareTable_->name().c_str());
}

void LmDaemon::sendFairShareTableIfWaiting() {
    if (fairShareTable_->waitToBeSent.load())
        queueJobUpdateToNegotiator(new SendFairShareDataOutboundTransaction(fairShareTable_, false));
}
