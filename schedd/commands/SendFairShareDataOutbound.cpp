/*
 * Sends one fair-share table to the central manager and acts on the answer when the transaction is
 * destroyed. do_command writes the table's name, its entries and the end of the record, then reads
 * one integer back into returnCode_. The destructor turns that integer into changes of the
 * daemon's settings: below 0 there was no usable answer, 0 means fair share is off there, and
 * above 0 it is the interval to use.
 */
#include "schedd/commands/SendFairShareDataOutbound.h"

#include <memory>

#include "runtime/base/Log.h"
#include "runtime/stream/ZqStream.h"
#include "schedd/FairShareHashtable.h"
#include "schedd/LmDaemon.h"
#include "schedd/commands/ResetOutbound.h"

namespace {
constexpr uint64_t kFairShare = 0x2000000000ULL;
constexpr int kSendFairShareData = 153;
constexpr const char *kFn = "virtual void SendFairShareDataOutboundTransaction::do_command()";
}  // namespace

std::atomic<int> SendFairShareDataOutboundTransaction::cur_total_transactions{0};

// A null table is accepted here; do_command and the destructor both allow for it. With owned true
// the caller gives the table up and must not delete it.
SendFairShareDataOutboundTransaction::SendFairShareDataOutboundTransaction(
    FairShareHashtable *table, bool owned)
    : OutboundTransAction(kSendFairShareData, ZQ_SOCKET_STREAM), table_(table), owned_(owned) {
    setRouteSource(ZQ_ROUTE_SCHEDD);
    setRouteTarget(ZQ_ROUTE_CM);
    dprintfx(kFairShare, "FAIRSHARE: SendFairShareDataOutboundTransaction::cur_total_transactions = %d\n",
             ++cur_total_transactions);
}

// Settles the outcome of the last attempt. A transaction that never ran still has the initial -1
// and is logged as a failed send. The table's name is used throughout, so the table is deleted
// last.
SendFairShareDataOutboundTransaction::~SendFairShareDataOutboundTransaction() {
    dprintfx(kFairShare, "FAIRSHARE: SendFairShareDataOutboundTransaction::cur_total_transactions = %d\n",
             --cur_total_transactions);
    const char *name = table_ ? table_->name().c_str() : "";
    LmDaemon *daemon = LmDaemon::theLmDaemon;
    if (returnCode_ < 0) {
        dprintfx(D::ALWAYS, "FAIRSHARE_WARNING: Failed to send data in %s to the CM.\n", name);
    } else if (returnCode_ == 0) {
        dprintfx(D::ALWAYS,
                 "FAIRSHARE_WARNING: Data in %s hasn't been accepted by the CM because Fair Share "
                 "Scheduling is turned off in the CM. Turn off Fair Share Scheduling on this "
                 "Schedd.\n",
                 name);
        if (daemon) daemon->switchFairShareOff();
    } else {
        dprintfx(kFairShare, "FAIRSHARE: Data in %s has been sent successfully to the CM.\n", name);
        // With 24 here and 48 from the central manager, the warning names both and 48 is stored;
        // equal values change nothing. The warning comes first because it prints the old value.
        if (daemon && daemon->fairShareInterval() != returnCode_) {
            dprintfx(D::ALWAYS,
                     "FAIRSHARE_WARNING: FAIR_SHARE_INTERVAL has been changed from %d to %d to be "
                     "consistent with the CM.\n",
                     daemon->fairShareInterval(), returnCode_);
            daemon->setFairShareInterval(returnCode_);
        }
    }
    if (!owned_) {
        // The flag is cleared only on a positive answer; after a failure or a 0 the table stays
        // marked as waiting.
        if (table_ && returnCode_ > 0 && table_->waitToBeSent) {
            dprintfx(kFairShare, "FAIRSHARE: wait_to_be_sent is set to %s in %s\n", "false", name);
            table_->waitToBeSent = false;
        }
        return;
    }
    delete table_;
}

void SendFairShareDataOutboundTransaction::do_command() {
    // Reset on each attempt, so that a failed retry cannot leave the destructor an earlier answer.
    // The early returns below rely on both values.
    returnCode_ = -1;
    status_ = 0;
    if (!table_) {
        dprintfx(D::ALWAYS, "FAIRSHARE_WARNING: %s: waitToBeSentFairShareHashtable==NULL. No data to send.\n",
                 kFn);
        return;
    }
    const char *name = table_->name().c_str();
    dprintfx(kFairShare, "FAIRSHARE: %s: Sending FairShareData objects in %s to CM.\n", kFn, name);
    // The daemon's own table goes as a copy taken under its lock, so that
    // the lock is not held while the central manager reads.
    std::unique_ptr<FairShareHashtable> copy;
    // An owned table skips this and is encoded directly.
    if (!owned_) {
        copy = std::make_unique<FairShareHashtable>(name);
        table_->lockForWrite(kFn);
        // The entries move into the local copy, which frees them when the method returns, whether
        // or not the send worked.
        for (std::unique_ptr<FairShareData> &entry : table_->copies()) copy->insert(std::move(entry));
        table_->unlock(kFn);
    }
    FairShareHashtable &sent = copy ? *copy : *table_;
    stream_->encode();
    // route reads or writes through the same argument, so it needs a variable it may modify.
    string tableName = table_->name();
    if (!stream_->route(tableName) || !sent.encode(*stream_)) {
        dprintfx(D::ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send FairShareData objects in %s to CM.\n",
                 kFn, name);
        return;
    }
    dprintfx(kFairShare, "FAIRSHARE: %s: Send endofrecord\n", kFn);
    if (!stream_->endofrecord(1)) {
        dprintfx(D::ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send endofrecord to CM.\n", kFn);
        return;
    }
    dprintfx(kFairShare, "FAIRSHARE: %s: receive acknowledgement from CM\n", kFn);
    stream_->decode();
    int code = -1;
    // Read into a local, so that returnCode_ keeps its -1 unless the whole acknowledgement record
    // has come in.
    if (!stream_->route(code) || !stream_->skiprecord()) {
        dprintfx(D::ALWAYS, "FAIRSHARE_WARNING: %s: Failed to receive acknowledgement from CM.\n", kFn);
        return;
    }
    returnCode_ = code;
    status_ = 1;
    dprintfx(kFairShare, "FAIRSHARE: %s: return_code from CM = %d\n", kFn, returnCode_);
}

// The attempt count is ignored: no number of failures ends the retries.
int SendFairShareDataOutboundTransaction::reInit(int) { return retryUntilShutdown(); }
