/*
 * Sends two reset requests, each an empty record with no fields of its own. The one to the central
 * manager is done once the record is out, while the one to the resource manager also waits for a
 * job key base and stores it in keys_. Both ignore the attempt count and share one retry rule.
 */
#include "schedd/commands/ResetOutbound.h"

#include "runtime/base/Log.h"
#include "runtime/model/JobKeys.h"
#include "runtime/stream/ZqStream.h"
#include "schedd/LmDaemon.h"

// Without a daemon object the answer is to retry, as it is before a shutdown has begun.
int retryUntilShutdown() {
    // The shutdown waits for its notice to the resource manager, which
    // stands in the same queue behind a reset that cannot get through.
    LmDaemon *daemon = LmDaemon::theLmDaemon;
    return daemon && daemon->shutdownBegun() ? OutboundTransAction::kGiveUp
                                             : OutboundTransAction::kRetry;
}

void ResetCMOutboundTransaction::do_command() {
    stream_->encode();
    status_ = stream_->endofrecord(1) ? 1 : 0;
}

int ResetCMOutboundTransaction::reInit(int) {
    return retryUntilShutdown();
}

void ResetResMgrOutboundTransaction::do_command() {
    static const char *const label = "virtual void ResetResMgrOutboundTransaction::do_command()";
    LmDaemon *daemon = LmDaemon::theLmDaemon;
    string host = daemon ? daemon->resourceManager() : string();
    dprintfx(D::JOBFLOW,
             "%s: Sending request for job key range to resource manager daemon on %s.\n", label,
             host.c_str());
    stream_->encode();
    if (!stream_->endofrecord(1)) {
        dprintfx(D::ALWAYS,
                 "%s: Unable to send request for job key range to resource manager daemon on "
                 "%s.\n",
                 label, host.c_str());
        status_ = 0;
        return;
    }
    int base = 0;
    if (!receive_ack(base)) {
        dprintfx(D::ALWAYS,
                 "%s: Unable to receive job key range from resource manager daemon on %s.\n", label,
                 host.c_str());
        status_ = 0;
        return;
    }
    dprintfx(D::JOBFLOW, "%s: Setting job key range to %08x.\n", label, base);
    // Reached only after a base was received, so a failed exchange leaves the previous key base in
    // place.
    keys_.setJobKeyBase(base);
    status_ = 1;
}

int ResetResMgrOutboundTransaction::reInit(int) {
    return retryUntilShutdown();
}
