// The base of the transactions that carry a result or a mail towards
// another cluster: the candidate machines in order, a try counter and a
// try limit. A failed attempt is tried again on the same machine until the
// limit; then a copy of the transaction goes to the next candidate, and
// when none is left the transaction gives up.
#pragma once

#include <vector>

#include "runtime/net/TransAction.h"

class RemoteReturnOutboundTransaction : public OutboundTransAction {
  public:
    RemoteReturnOutboundTransaction(int number, SocketType type, std::vector<string> machines,
                                    int limit, size_t index = 0);
    ~RemoteReturnOutboundTransaction() override;

    int reInit(int attempts) override;

    // The candidate being tried.
    const string &target() const;
    // Queues this transaction on its candidate's queue, as MachineQueue's
    // enQueue does (nonzero when queued; a refused one is gone unless the
    // caller holds a reference).
    int queue();

  protected:
    // A copy of this transaction for candidate index; null when it does
    // not move on to the next candidate.
    virtual RemoteReturnOutboundTransaction *copyFor(size_t) { return nullptr; }
    // Every candidate failed.
    virtual void giveUp() {}
    // The queue of a candidate: its job-queue daemon unless overridden.
    virtual int queueOn(const string &machine);

    std::vector<string> machines_;
    size_t index_;
    int tries_ = 0;
    int limit_;
};
