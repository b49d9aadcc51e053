/*
 * Draws a job number, notes it in the ledger, then finishes reading the request and sends host and
 * number in one record. A job's arrival later takes its number from that ledger, so the entry is
 * made before the client can learn the number.
 */
#include "schedd/commands/GetJobidInbound.h"

#include "runtime/base/Log.h"
#include "runtime/net/Socket.h"
#include "runtime/security/UserIdentity.h"
#include "runtime/stream/ZqStream.h"
#include "schedd/LmDaemon.h"

namespace {
constexpr int kDrained = 1;
constexpr int kDraining = 2;
}  // namespace

void GetJobidInboundTransaction::do_command() {
    LmDaemon *daemon = LmDaemon::theLmDaemon;
    // A missing daemon counts as drained, so the branch that uses the pointer is not entered.
    const int drain = daemon ? daemon->drainState() : kDrained;
    const bool drained = drain == kDrained || drain == kDraining;
    string host("Drained");
    int number = -1;
    if (!drained) {
        host = Socket::localHostName();
        number = daemon->createCluster();
        // The number is the requester's to use (any proved user's when
        // the requester proved none).
        const PeerIdentity &who = UserIdentity::current();
        if (number > 0)
            daemon->jobNumbers().handedOut(number,
                                           who.isUser() ? who.uid : JobNumberLedger::kAnyUser);
    }
    // Nothing follows the header: the request is done with.
    ZqStream &s = stream();
    s.decode();
    // A number drawn above stays drawn when this or a later step fails.
    if (!s.skiprecord()) {
        status_ = 0;
        return;
    }
    s.encode();
    if (!s.route(host)) {
        dprintfx(D::ALWAYS, "GET_JOBID: Error routing schedd host %s for jobid %d.\n", host.c_str(),
                 number);
        status_ = 0;
        return;
    }
    if (!s.route(number) || !s.endofrecord(1)) {
        dprintfx(D::ALWAYS, "GET_JOBID: Error routing jobid %d.\n", number);
        status_ = 0;
        return;
    }
    if (drained) {
        dprintfx(D::ALWAYS, "GET_JOBID: Schedd is drained. No jobid returned.\n");
        return;
    }
    dprintfx(D::JOBFLOW, "GET_JOBID: Returned jobid %d.\n", number);
    dprintfx(D::COMMAND, "@@@ GetJobid jobid %d\n", number);
}
