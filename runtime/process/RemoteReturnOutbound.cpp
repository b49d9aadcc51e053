/*
 * Moves a transaction along its list of candidate machines. queue() puts it on the route of the
 * current index, and after a failed attempt reInit() stays there, hands over to a copy made for a
 * later machine, or gives up. Moving on means a new object, as nothing here changes index_ after
 * construction.
 */
#include "runtime/process/RemoteReturnOutbound.h"

#include "runtime/base/Log.h"
#include "runtime/process/Routes.h"

RemoteReturnOutboundTransaction::RemoteReturnOutboundTransaction(int number, SocketType type,
                                                                 std::vector<string> machines,
                                                                 int limit, size_t index)
    : OutboundTransAction(number, type),
      machines_(std::move(machines)),
      index_(index),
      limit_(limit) {}

RemoteReturnOutboundTransaction::~RemoteReturnOutboundTransaction() { machines_.clear(); }

const string &RemoteReturnOutboundTransaction::target() const {
    static const string none;
    return index_ < machines_.size() ? machines_[index_] : none;
}

int RemoteReturnOutboundTransaction::queue() {
    return index_ < machines_.size() ? queueOn(machines_[index_]) : 0;
}

int RemoteReturnOutboundTransaction::queueOn(const string &machine) {
    return Routes::queueToDaemon(machine, ZQ_ROUTE_SCHEDD, this, socketType());
}

int RemoteReturnOutboundTransaction::reInit(int) {
    // With a limit of 3, the first two failures answer kRetry and the third goes on to the next
    // candidates.
    if (++tries_ < limit_) return kRetry;
    for (size_t next = index_ + 1; next < machines_.size(); ++next) {
        RemoteReturnOutboundTransaction *t = copyFor(next);
        // A null copy ends the search even when candidates remain.
        if (!t) break;
        // Keeps the copy alive across queue(), which may drop a refused one.
        t->get_ref("RemoteReturnOutboundTransaction::reInit");
        const int queued = t->queue();
        t->rel_ref("RemoteReturnOutboundTransaction::reInit");
        if (queued) return kRequeued;
        dprintfx(D::ALWAYS, "%s: No route to %s for transaction %d.\n", programName(),
                 machines_[next].c_str(), number());
    }
    giveUp();
    return kGiveUp;
}
