/*
 * Passes mail to the job-queue daemons of another cluster through a transaction instead of a local
 * program. send() finds the candidate daemons and queues a transaction with its own copies of the
 * texts, so a 0 from it means queued, not delivered. do_command() carries out the exchange with
 * one daemon and leaves the outcome in status_. copyFor() makes the same transaction for another
 * candidate, and giveUp() reports the loss.
 */
#include "runtime/mail/RemoteMailer.h"

#include "runtime/base/Log.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/process/ZqNetProcess.h"
#include "runtime/stream/ZqStream.h"

namespace {
constexpr const char *kLabel = "RemoteMailOutboundTransaction";
}  // namespace

int RemoteMailer::send() {
    std::vector<string> daemons;
    string error;
    // The cluster is looked up only when a configuration is loaded. Without one, error is still
    // empty, so the log names the reason itself.
    ZqCluster *cluster = ZqConfig::current() ? ZqConfig::this_cluster : nullptr;
    if (!cluster || cluster->getRemoteInboundScheddList(cluster_, daemons, error) != 0) {
        dprintfx(D::ALWAYS, "%s: Mail for %s of cluster %s is not sent: %s\n", programName(),
                 recipients_.c_str(), cluster_.c_str(),
                 cluster ? error.c_str() : "no configuration");
        return -1;
    }
    // The recipients travel as one text, just as initialize() got them; addresses() plays no part
    // on this path.
    auto *t = new RemoteMailOutboundTransaction(daemons, cluster_, recipients_, host_, subject_,
                                                body_);
    return t->queue() ? 0 : -1;
}

RemoteMailOutboundTransaction::RemoteMailOutboundTransaction(
    std::vector<string> daemons, const string &cluster, const string &user,
    const string &submitHost, const string &subject, const string &message, size_t index)
    : RemoteReturnOutboundTransaction(kNumber, ZQ_SOCKET_STREAM, std::move(daemons), kLimit,
                                      index),
      cluster_(cluster),
      user_(user),
      submitHost_(submitHost),
      subject_(subject),
      message_(message) {
    setRouteTarget(ZQ_ROUTE_SCHEDD);
}

void RemoteMailOutboundTransaction::do_command() {
    stream_->encode();
    // The order of the fields is the wire format, so the receiver has to read them in the same
    // order. The chain stops at the first failure, and then the record is not ended either.
    status_ = stream_->route(cluster_) && stream_->route(user_) &&
                      stream_->route(submitHost_) && stream_->route(subject_) &&
                      stream_->route(message_) && stream_->endofrecord(1)
                  ? 1
                  : 0;
    if (!status_) {
        dprintfx(D::ALWAYS, "(VARNOK) %s: Cannot send mail for %s to Schedd %s.\n", kLabel,
                 user_.c_str(), target().c_str());
        return;
    }
    int ack = 0;
    stream_->decode();
    // Success depends on an acknowledgement being readable, not on its value, which is only
    // logged.
    status_ = stream_->skiprecord() && stream_->route(ack) ? 1 : 0;
    if (!status_) {
        dprintfx(D::ALWAYS, "(VARNOK) %s: No acknowledgement from Schedd %s.\n", kLabel,
                 target().c_str());
        return;
    }
    // The result is not checked, because the acknowledgement has already been read and status_
    // stays 1.
    stream_->skiprecord();
    dprintfx(D::MULTICLUSTER, "(VARNOK) %s: Mail for %s delivered to Schedd %s, ack = %d.\n",
             kLabel, user_.c_str(), target().c_str(), ack);
}

RemoteReturnOutboundTransaction *RemoteMailOutboundTransaction::copyFor(size_t index) {
    // Hands on the full list of daemons; only the index differs.
    return new RemoteMailOutboundTransaction(machines_, cluster_, user_, submitHost_, subject_,
                                             message_, index);
}

void RemoteMailOutboundTransaction::giveUp() {
    dprintfx(D::ALWAYS, "(VARNOK) %s: No Schedd of cluster %s took the mail for %s.\n", kLabel,
             cluster_.c_str(), user_.c_str());
    // Without a process object, the log line above is the only report.
    if (ZqNetProcess *p = ZqNetProcess::theZqNetProcess) {
        const string text = string::format(
            "The mail for user %s could not be delivered to any Schedd of cluster %s.\n",
            user_.c_str(), cluster_.c_str());
        // The original message goes along with the notice, but its subject and submitting host do
        // not.
        p->sendLocalMailAdmin(cluster_, string(), string(), text, message_);
    }
}
