/*
 * Reports the machine's name and adapter list to one of three managers, chosen by kind. The
 * constructor copies the list under the machine's lock, and do_command() later routes that copy
 * without the lock. A retry therefore sends the same list again, even if the adapters have changed
 * since.
 */
#include "startd/commands/SendAllAdaptersOutbound.h"

#include "runtime/base/Log.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/stream/ZqStream.h"
#include "startd/StartdMachine.h"

namespace {
const char *const kLabel = "SendAllAdaptersOutboundTransaction";

// The machine as this report carries it: its name and its adapters. The
// rest travels in the machine report, field by field; the whole form here
// would overwrite what the managers keep from others (the job-queue
// daemon's state, the configuration's fields).
class AdapterReport : public ZqMachine {
  public:
    using ZqMachine::ZqMachine;
    // Overrides the full machine encoding; the result is nonzero only if both the name and the
    // list were routed.
    int encode(ZqStream &s) override {
        return route_variable(s, ZQ_MachineName) &&
               encodeCountedList(s, ZQ_MachineAdapters, adapters());
    }
};

// The adapters as they stand now, each with a reference of the copy's.
std::unique_ptr<ZqMachine> snapshot(const string &name) {
    auto copy = std::make_unique<AdapterReport>(name);
    StartdMachine *m = StartdMachine::local(kLabel);
    // Without a local machine object the report still goes out, with the name and an empty adapter
    // list.
    if (!m) return copy;
    // The lock covers the whole walk, so the copy shows the list at one moment. The reference from
    // local() is given back only after the unlock, which still needs the object.
    m->lock(kLabel);
    UiList<ZqAdapter>::cursor_t c = nullptr;
    for (ZqAdapter *a = m->adapters().next(c); a; a = m->adapters().next(c)) copy->adapters().append(a);
    m->unlock(kLabel);
    m->rel_ref(kLabel);
    return copy;
}
}  // namespace

SendAllAdaptersOutboundTransaction::SendAllAdaptersOutboundTransaction(int kind,
                                                                       const string &machine)
    : OutboundTransAction(120, ZQ_SOCKET_STREAM), kind_(kind) {
    dprintfx(0x100000, "SendAllAdapters: Preparing machine object buffer with adapter list.\n");
    setRouteSource(ZQ_ROUTE_STARTD);
    setRouteTarget(kind);
    machine_ = snapshot(machine);
    if (logWants(0x20000)) {
        UiList<ZqAdapter>::cursor_t c = nullptr;
        for (ZqAdapter *a = machine_->adapters().next(c); a; a = machine_->adapters().next(c)) {
            // Aggregate adapters are left out of the log only; they stay in the list that is sent.
            if (a->isKindOf(ConfigType::AGGREGATE_ADAPTER)) continue;
            dprintfx(0x2000000,
                     "HB: Sending adapter from %s:\n\t name(%s)\n\t address(%s)\n\t netmask "
                     "(%s)\n\t connection state(%s)\n",
                     machine.c_str(), a->adapterName().c_str(), a->interfaceAddress().c_str(),
                     a->interfaceNetmask().c_str(), "READY");
        }
    }
}

const char *SendAllAdaptersOutboundTransaction::targetName() const {
    switch (kind_) {
        case 11: return "Region Manager";
        case 12: return "Resource Manager";
        default: return "Central Manager";
    }
}

void SendAllAdaptersOutboundTransaction::do_command() {
    dprintfx(0x100000, "SendAllAdapters: Sending machine object buffer with adapter list to %s.\n",
             targetName());
    stream_->encode();
    if (!stream_->route(static_cast<Element *>(machine_.get()))) {
        dprintfx(D::ALWAYS, "SendAllAdapters: Failed to send machine's adapter list to %s.\n",
                 targetName());
        status_ = 0;
        return;
    }
    if (!stream_->endofrecord(1)) {
        dprintfx(D::ALWAYS, "SendAllAdapters: Failed to send endofrecord to %s.\n", targetName());
        status_ = 0;
        return;
    }
    status_ = 1;
}

// Counts retries, not attempts: retries_ goes from 0 to 3 over three calls that return kRetry, and
// the fourth call gives up, so a report is tried four times at most.
int SendAllAdaptersOutboundTransaction::reInit(int) {
    if (retries_ >= kRetryLimit) return kGiveUp;
    ++retries_;
    return kRetry;
}
