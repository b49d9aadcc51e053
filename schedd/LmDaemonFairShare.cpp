// Fair share at a step's end: the step's usage is charged to its owner
// and group in the daemon's table (stored in the fair-share queue once the
// table's lock is released), and for a completed step of the built-in
// scheduler also sent to the central manager.
#include "runtime/base/Log.h"
#include "schedd/FairShareHashtable.h"
#include "schedd/LmDaemon.h"
#include "schedd/commands/SendFairShareDataOutbound.h"

void LmDaemon::chargeFairShare(std::unique_ptr<FairShareHashtable> data, const char *label,
                               bool send) {
    if (!data) return;
    fairShareTable_->lockForWrite(label);
    const auto changed = fairShareTable_->do_add(*data, label);
    fairShareTable_->unlock(label);
    fairShareTable_->store(changed);
    if (send) queueJobUpdateToNegotiator(new SendFairShareDataOutboundTransaction(data.release(), true));
}
