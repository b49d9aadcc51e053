/*
 * Passes locally given orders on to the daemon: clearing a job queue key read from the stream,
 * draining and resuming. Without a daemon these orders change nothing. The queueing function puts
 * such an order on the local route.
 */
#include "schedd/commands/LocalScheddCommands.h"

#include "runtime/base/Log.h"
#include "runtime/process/Routes.h"
#include "runtime/stream/ZqStream.h"
#include "schedd/LmDaemon.h"

void ClearJobQueueKeyInboundTransaction::do_command() {
    static const char *const label =
        "virtual void ClearJobQueueKeyInboundTransaction::do_command()";
    ZqStream &s = stream();
    int key = 0;
    s.decode();
    // The current record is skipped before the key is read; a failure of either step leaves the
    // daemon's key alone.
    status_ = s.skiprecord() && s.route(key) ? 1 : 0;
    if (!status_) {
        dprintfx(D::ALWAYS, "%s: Error receiving jobqueue_key.\n", label);
        return;
    }
    dprintfx(D::COMMAND, "@@@ ClearJobQueueKeyCmd key %d\n", key);
    dprintfx(D::MULTICLUSTER, "%s: Clearing jobqueue_key %d.\n", label, key);
    if (LmDaemon::theLmDaemon) LmDaemon::theLmDaemon->clearJobQueueKey(key);
}

void DrainLocalScheddCommand::do_command() {
    if (LmDaemon::theLmDaemon) LmDaemon::theLmDaemon->drainCommand(true);
}

void ResumeLocalScheddCommand::do_command() {
    if (LmDaemon::theLmDaemon) LmDaemon::theLmDaemon->resumeCommand();
}

bool queueOnLocalRoute(OutboundTransAction *t) {
    // Read first, since a refused t is gone by the time the number is logged.
    const int number = t->transactionNumber();
    if (Routes::queueLocal(t)) return true;
    dprintfx(D::ALWAYS, "%s: Transaction %d cannot be queued on the local route.\n",
             LmDaemon::theLmDaemon ? LmDaemon::theLmDaemon->myName() : "Tarv_schedd", number);
    return false;
}
