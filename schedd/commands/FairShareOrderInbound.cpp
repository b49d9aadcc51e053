/*
 * Reads the whole order from the stream first, including the table of a restore, and only then
 * locks the daemon's table, so no network read happens under that lock. Under the lock the table
 * is cleared and, for a restore, refilled and written. After the unlock the handler waits for the
 * store and answers last, except that an unreadable order is answered at once.
 */
#include "schedd/commands/FairShareOrderInbound.h"

#include <memory>

#include "runtime/base/Catalog.h"
#include "runtime/base/Log.h"
#include "runtime/stream/ZqStream.h"
#include "schedd/FairShareHashtable.h"
#include "schedd/LmDaemon.h"

namespace {
constexpr uint64_t kFairShare = 0x2000000000ULL;
constexpr uint64_t kCommand = 0x20000000000ULL;
constexpr uint64_t kRouting = 1024;
constexpr const char *kFn = "virtual void FairShareOrderInboundTransaction::do_command()";
constexpr int kReset = 0;
constexpr int kRestore = 1;

// The orders' names; a code outside the table has none of them.
const char *orderName(int order) {
    static const char *const kNames[] = {"FAIR_SHARE_RESET", "FAIR_SHARE_RESTORE"};
    // The range test guards the array: 0 and 1 index it, while -1 or 2 gives UNKNOWN.
    return order >= 0 && order < 2 ? kNames[order] : "UNKNOWN";
}
}  // namespace

void FairShareOrderInboundTransaction::answer(int value) {
    stream_->encode();
    // The status is 1 only when both the value and the end of the record went out.
    status_ = stream_->route(value) && stream_->endofrecord(1) ? 1 : 0;
    if (!status_)
        dprintfx(D::ALWAYS, "FAIRSHARE_WARNING: %s: Error sending ack(%d) to central manager.\n",
                 kFn, value);
}

void FairShareOrderInboundTransaction::do_command() {
    LmDaemon *daemon = LmDaemon::theLmDaemon;
    // Without a daemon there is no table: the order is still read and answered 0, but changes
    // nothing.
    FairShareHashtable *table = daemon ? daemon->fairShareTable() : nullptr;
    stream_->decode();
    int order = -1;
    if (!stream_->route(order)) {
        dprintfx(D::ALWAYS, "FAIRSHARE_WARNING: %s: Cannot receive fair_share_order from the CM.\n",
                 kFn);
        answer(-1);
        return;
    }
    dprintfx(kFairShare, "FAIRSHARE: %s: Received order %s from the CM.\n", kFn, orderName(order));
    dprintfx(kCommand, "@@@ FairShareOrderCmd fairshare %s\n", orderName(order));
    std::unique_ptr<FairShareHashtable> received;
    if (order == kRestore) {
        string name;
        const int rc = stream_->route(name);
        if (rc)
            dprintfx(kRouting, "%s: Routed %s (%ld) in %s\n", programName(), "table_name", 108001L, kFn);
        else
            dprintfx(D::ALWAYS, Catalog::format(31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n"),
                     programName(), "table_name", 108001L, kFn);
        dprintfx(kFairShare, "FAIRSHARE: %s: Received restore_table name %s from the CM. rc = %d.\n",
                 kFn, name.c_str(), rc);
        received = std::make_unique<FairShareHashtable>(name.c_str());
        // What could be read replaces the table, as the central manager
        // sent it; a table cut short is logged.
        if (!rc || !received->decode(*stream_))
            dprintfx(D::ALWAYS, "FAIRSHARE_WARNING: %s: The table %s from the CM was cut short.\n",
                     kFn, name.c_str());
    }
    // An order such as 7 skips this block and is still answered 0.
    if (table && (order == kReset || order == kRestore)) {
        JobQueue::Pending cleared, written;
        table->lockForWrite(kFn);
        // Both orders clear the table; for a reset nothing was received, so this is the whole
        // change.
        const bool clearedAny = table->do_clear_db(cleared);
        bool wroteAny = false;
        if (received) {
            table->do_add(*received, kFn);
            wroteAny = table->write(table->copies(), written);
        }
        // Unlocking before the wait leaves the table free to others while the store completes.
        table->unlock(kFn);
        // The new table is durable before the answer; later writes cover
        // earlier ones.
        if (wroteAny)
            table->waitStored(written);
        else if (clearedAny)
            table->waitStored(cleared);
    }
    answer(0);
}
