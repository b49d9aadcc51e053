/*
 * Serves two requests that belong together: one holds the reports to the central manager and sends
 * it the job list, the other acknowledges and lets the reports go again. For the list,
 * log_trans_start must run before do_command, since the hold has to be in place when the jobs are
 * read. The transaction number tells the forms of the own manager from the remote ones, for which
 * the daemon's reports are left alone and a message is logged instead.
 */
#include "schedd/commands/ManagerRequests.h"

#include "runtime/base/Log.h"
#include "runtime/model/Machine.h"
#include "runtime/stream/ZqStream.h"
#include "schedd/LmDaemon.h"

namespace {
constexpr int kRemoteSendAllJobs = 181;
constexpr int kRemoteEnableNegotiatorQueue = 182;
// Closes the job list: an XDR int 29, then the number of jobs.
constexpr int kListTrailer = 29;

// Reads the request to its end (these requests carry nothing after their
// header), so that the connection stands at the next request.
bool requestRead(InboundTransAction &t) {
    ZqStream &s = t.stream();
    s.decode();
    return s.skiprecord() != 0;
}

const char *peerName(InboundTransAction &t) {
    return t.peer() ? t.peer()->name().c_str() : "";
}

// The sending cluster's report queue: none, as this daemon belongs to no
// multicluster.
void logNoClusterQueue(InboundTransAction &t, const char *function, const char *what) {
    dprintfx(D::ALWAYS,
             "%s: An attempt was made to use the NULL cluster_cm_queue data member, for cluster "
             "%s, to %s negotiator transactions. There is likely to be an error in the ZQ "
             "configuration. The function call is bypassed.\n",
             function, peerName(t), what);
}
}  // namespace

int SendAllJobsInboundTransaction::commandFilter() {
    // 0 lets the remote form through without the central manager check, which its sender could not
    // pass as a manager of another cluster.
    return transactionNumber() == kRemoteSendAllJobs ? 0 : InboundCmTransAction::commandFilter();
}

void SendAllJobsInboundTransaction::log_trans_start() {
    if (transactionNumber() == kRemoteSendAllJobs)
        logNoClusterQueue(*this, "void ZqMCluster::drainNegotiator()", "drain");
    else if (LmDaemon::theLmDaemon)
        LmDaemon::theLmDaemon->drainNegotiator();
    InboundCmTransAction::log_trans_start();
}

void SendAllJobsInboundTransaction::do_command() {
    static const char *const fn = "virtual void SendAllJobsInboundTransaction::do_command()";
    dprintfx(D::COMMAND, "@@@ SEND_ALL_JOBS from CM\n");
    LmDaemon *daemon = LmDaemon::theLmDaemon;
    // The tests run left to right, so the remote form is failed before anything is read from the
    // stream.
    if (transactionNumber() == kRemoteSendAllJobs || !daemon || !requestRead(*this)) {
        failPendingCommand(*this);
        return;
    }
    ZqStream &s = stream();
    int sent = daemon->sendAllJobs(s);
    int trailer = kListTrailer;
    s.encode();
    // When sendAllJobs returns 3, the receiver gets 29, then 3, then the end of the record.
    status_ = s.route(trailer) && s.route(sent) && s.endofrecord(1) ? 1 : 0;
    const char *name = transaction_name(transactionNumber());
    if (status_)
        dprintfx(D::JOBFLOW, "%s: %s completed, sent %d jobs.\n", fn, name, sent);
    else
        dprintfx(D::ALWAYS, "%s: Error encountered routing job list to %s, for transaction %s.\n",
                 fn, peerName(*this), name);
}

int EnableNegotiatorQueueInboundTransaction::commandFilter() {
    return transactionNumber() == kRemoteEnableNegotiatorQueue
               ? 0
               : InboundCmTransAction::commandFilter();
}

void EnableNegotiatorQueueInboundTransaction::do_command() {
    static const char *const fn =
        "virtual void EnableNegotiatorQueueInboundTransaction::do_command()";
    dprintfx(D::COMMAND, "@@@ EnableNegotiatorQueue\n");
    // No acknowledgement goes out when the request could not be read to its end. A failure here
    // does not keep the reports held: the release below runs whatever the status.
    status_ = requestRead(*this) && send_ack(1) ? 1 : 0;
    if (!status_) dprintfx(D::ALWAYS, "%s: Failed to send acknowledgement to %s.\n", fn, peerName(*this));
    // The counterpart of the drain of SendAllJobs.
    if (transactionNumber() == kRemoteEnableNegotiatorQueue)
        logNoClusterQueue(*this, "void ZqMCluster::unBlockNegotiator()", "unblock");
    else if (LmDaemon::theLmDaemon)
        LmDaemon::theLmDaemon->unBlockNegotiator();
}
