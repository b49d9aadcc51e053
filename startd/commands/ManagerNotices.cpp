/*
 * Handles the notice of a new central, resource or region manager, and the request for a fresh
 * report. One command serves all three notices, with manager_ choosing the log texts, the adapter
 * transaction's kind and the daemon calls. The host is read first, the switch is made under an
 * exclusive hold, and only then are the adapters queued for that manager.
 */
#include "startd/commands/ManagerNotices.h"

#include "runtime/base/Log.h"
#include "runtime/net/SemaphoreConfig.h"
#include "runtime/stream/ZqStream.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"
#include "startd/commands/SendAllAdaptersOutbound.h"

namespace {
struct NoticeTexts {
    const char *unread, *trace, *received;
    int adapterKind;
};
// Indexed by manager_, so the rows must keep the order of its values. The trace and received texts
// are used as formats with the host as sole argument, so each needs exactly one %s.
const NoticeTexts kTexts[] = {
    {"CM_NOTIFY: Can't receive CM name from master.\n", "@@@ CMnotifyStartd cm %s\n",
     "CM_NOTIFY: Received new central manager %s.\n", 3},
    {"RESD_NOTIFY: Can't receive RESD name from master.\n", "@@@ RESDnotifyStartd resmgr %s\n",
     "RESD_NOTIFY: Received new resource manager %s.\n", 12},
    {"REGION_MGR_NOTIFY: Can't receive region manager name from master.\n",
     "@@@ REGION_MGR Notification from %s\n",
     "REGION_MGR_NOTIFY: Received new region manager %s.\n", 11},
};
}  // namespace

void ManagerNoticeCommand::do_command() {
    static const char *const label = "virtual void ManagerNoticeCommand::do_command()";
    const NoticeTexts &t = kTexts[manager_];
    string host;
    stream_->decode();
    if (!stream_->route(host) || host.empty()) {
        dprintfx(D::ALWAYS, "%s", t.unread);
        setStatus(0);
        return;
    }
    dprintfx(0x20000000000, t.trace, host.c_str());
    dprintfx(0x100000, t.received, host.c_str());
    Startd *d = Startd::theStartd;
    if (!d) return;
    // The queues change with no other transaction running.
    const int shared = SemaphoreConfig::sharedHolds();
    // A shared hold is given up before the exclusive one is requested, since p would otherwise
    // wait for this caller's own hold. It is taken back after the change, leaving the caller with
    // the hold it expects.
    if (shared > 0) SemaphoreConfig::v(label);
    SemaphoreConfig::p(label);
    if (manager_ == CENTRAL)
        d->cmChange(host);
    else if (manager_ == RESOURCE)
        d->resdChange(host);
    else
        d->regmgrChange(host);
    SemaphoreConfig::v(label);
    if (shared > 0) SemaphoreConfig::pr(label);
    // Built and queued after the change, so that it goes to the queue as the new manager left it.
    auto *adapters = new SendAllAdaptersOutboundTransaction(t.adapterKind, d->localMachineName());
    if (manager_ == CENTRAL)
        d->queueCollector(adapters);
    else if (manager_ == RESOURCE)
        d->queueResourceManager(adapters);
    else
        d->queueRegionalManager(adapters);
    if (manager_ != REGION) d->reportSoon();
}

void RequestUpdateInboundTransaction::do_command() {
    static const char *const label = "virtual void RequestUpdateInboundTransaction::do_command()";
    dprintfx(0x20000000000, "@@@ SendContextCmd\n");
    Startd *d = Startd::theStartd;
    if (!d) return;
    // The local machine may be absent; the report is requested even then. When present, it is
    // marked before reportSoon and its reference released under the same label.
    if (StartdMachine *machine = StartdMachine::local(label)) {
        machine->markReportSet();
        machine->rel_ref(label);
    }
    d->reportSoon();
}
