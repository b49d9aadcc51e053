// The master's Control orders: shutdown and recycle of the master itself,
// and the orders it passes on to the daemons of its machine.
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include "master/Master.h"
#include "master/commands/ControlOrders.h"
#include "runtime/base/Log.h"
#include "runtime/model/QueryParms.h"
#include "runtime/net/CommandTable.h"
#include "runtime/net/Socket.h"
#include "runtime/process/Routes.h"
#include "runtime/sync/Thread.h"

void Master::shutdownCmd() {
    dprintfx(D::ALWAYS, "Master shutting down now.\n");
    requestShutdown(0);
}

// Claims the shutdown flag as a shutdown request would, so a recycle and a shutdown cannot both
// run. The second caller finds the flag at 1 and returns without effect.
void Master::restart_master() {
    {
        // Held exclusively, this waits for a moveDaemons in progress. The block ends before
        // requestShutdown can be called, since that takes the same lock, which is not recursive.
        std::unique_lock<std::shared_mutex> guard(shutdownRequests_);
        int expected = 0;
        if (!shuttingDownFlag_.compare_exchange_strong(expected, 1)) return;
    }
    // The daemons are waited for on a thread of its own: the transaction
    // that asked has answered and returns.
    int rc = Thread::start(&Master::recycle, this, "recycle");
    if (rc >= 0) return;
    dprintfx(D::ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
             myName(), Thread::active_thread_count(), Thread::errorText(rc).c_str());
    // The flag must go back to 0 first: requestShutdown obeys only the first request and would
    // ignore this one while it is still 1.
    shuttingDownFlag_ = 0;
    requestShutdown(1);
}

// Stops the timers and the network side before the daemons, then replaces the program in this
// process. It is static because the thread takes a plain function and a pointer.
void Master::recycle(void *arg) {
    auto *master = static_cast<Master *>(arg);
    master->stopTimers();
    master->ZqNetProcess::shutdown();
    master->terminateDaemons();
    master->terminateUserProcesses();
    if (seteuid(0) != 0)
        dprintfx(D::ALWAYS, "The effective user id could not become root: errno = %d\n", errno);
    // On success this does not return, so everything below handles a failed exec. The new program
    // gets the base name as argv[0] and -r, which initialize counts in recycled_.
    execl(master->masterPath_.c_str(), master->baseName_.c_str(), "-r", static_cast<char *>(nullptr));
    const int err = errno;
    dprintfx(D::ALWAYS,
             "Error: Exec of \"%s\" on \"%s\" failed - errno = %d. Tarvex will be terminated.\n",
             master->masterPath_.c_str(), Socket::localHostName().c_str(), err);
    // The daemons are stopped by now, but the process must still end; clearing the flag lets this
    // request through, with code 1.
    master->shuttingDownFlag_ = 0;
    master->requestShutdown(1);
}

void Master::queueLocal(int routeKind, OutboundTransAction *t) {
    // The number is read before t is handed over, because t is not to be touched afterwards, not
    // even for the message.
    const int number = t->number();
    if (!Routes::queueToDaemon(Socket::localHostName(), routeKind, t))
        dprintfx(D::ALWAYS, "%s: %s (%d) cannot be queued to the local daemon.\n", myName(),
                 transaction_name(number), number);
}

// The order kinds are not slot numbers: KIND_STARTD is 4 while the slot STARTD is 2, and slot 4 is
// REGMGR. So each kind is matched to its slot by name.
void Master::sendDrainCommand(int kind) {
    if (noDaemons_) return;
    // The lock covers both the slot test and the queueing, so the slot cannot change in between.
    // It is released by hand, so no return may be added before v().
    daemonListLock_.pr();
    if (kind == KIND_STARTD && occupied(STARTD)) queueLocal(ZQ_ROUTE_STARTD, new DrainCommand);
    if (kind == KIND_SCHEDD && occupied(SCHEDD)) queueLocal(ZQ_ROUTE_SCHEDD, new DrainCommand);
    daemonListLock_.v();
}

void Master::sendResumeCommand(int kind) {
    if (noDaemons_) return;
    daemonListLock_.pr();
    if (kind == KIND_STARTD && occupied(STARTD)) queueLocal(ZQ_ROUTE_STARTD, new ResumeCommand);
    if (kind == KIND_SCHEDD && occupied(SCHEDD)) queueLocal(ZQ_ROUTE_SCHEDD, new ResumeCommand);
    daemonListLock_.v();
}

namespace {
// Only the first name decides: a list of "" and "a" counts as empty, "a" and "" does not. The
// first test keeps front() off an empty list.
bool classListEmpty(const ControlParms &record) {
    return record.hosts.empty() || record.hosts.front().empty();
}
const char *const kClassLabel = "Master class order";
}  // namespace

void Master::sendDrainClassCommand(int kind, ControlParms *record) {
    // The reference keeps the record alive until the end of the function; every path reaches the
    // matching rel_ref there.
    record->get_ref(kClassLabel);
    if (classListEmpty(*record)) {
        dprintfx(D::ALWAYS,
                 "Class list for DrainClassCommand is empty, not sending DrainClassCommand to CM\n");
    } else {
        daemonListLock_.pr();
        // Only KIND_STARTD is served; another kind is logged. An unoccupied STARTD slot is passed
        // over without a message.
        if (kind != KIND_STARTD)
            dprintfx(D::GENERAL, "Unknown destination for the DRAINCLASS command \n");
        else if (occupied(STARTD))
            queueLocal(ZQ_ROUTE_STARTD, new DrainClassCommand(record));
        daemonListLock_.v();
    }
    record->rel_ref(kClassLabel);
}

// Follows the same steps as sendDrainClassCommand, including the reference held on the record and
// the order of the tests.
void Master::sendResumeClassCommand(int kind, ControlParms *record) {
    record->get_ref(kClassLabel);
    if (classListEmpty(*record)) {
        dprintfx(D::ALWAYS,
                 "Class list for ResumeClassCommand is empty, not sending ResumeClassCommand to StartD\n");
    } else {
        daemonListLock_.pr();
        if (kind != KIND_STARTD)
            dprintfx(D::GENERAL, "Unknown destination for the RESUMECLASS command \n");
        else if (occupied(STARTD))
            queueLocal(ZQ_ROUTE_STARTD, new ResumeClassCommand(record));
        daemonListLock_.v();
    }
    record->rel_ref(kClassLabel);
}

// Here noDaemons_ is not consulted; the occupied slot alone decides.
void Master::sendSuspendCommand() {
    daemonListLock_.pr();
    if (occupied(STARTD)) queueLocal(ZQ_ROUTE_STARTD, new SuspendCommand);
    daemonListLock_.v();
}

void Master::sendAcctEventCommand(ControlParms *record) {
    daemonListLock_.pr();
    if (occupied(STARTD)) queueLocal(ZQ_ROUTE_STARTD, new AcctEventCommand(record));
    daemonListLock_.v();
}

void Master::sendFlushCommand() {
    // Whatever this machine runs: the central manager does the flushing.
    daemonListLock_.pr();
    // The CM slot is not tested, because the central manager may run on another machine.
    if (!queueNegotiator(new FlushCommand))
        dprintfx(D::ALWAYS, "%s: The flush order cannot be queued to the central manager.\n",
                 myName());
    daemonListLock_.v();
}

// Dumps the master's own buffer first, then passes the order on. A disabled or empty buffer or a
// failed dump is logged but does not keep the daemons from getting theirs.
void Master::sendDumplogsCommand() {
    if (noDaemons_) return;
    // The configured size is tested before the contents, so a disabled buffer is not reported as
    // merely empty.
    int rc = get_max_logbuffer_size() <= 0 ? -3 : LogBuffer::instance().size() == 0 ? -4
                                                                                    : dumpLogBuffer();
    if (rc == -3)
        dprintfx(D::ALWAYS, "%s: The logging buffer is disabled.\n", myName());
    else if (rc == -4)
        dprintfx(D::ALWAYS, "%s: The logging buffer is empty.\n", myName());
    else if (rc != 0)
        dprintfx(D::ALWAYS, "%s: Failed to dump logs in buffer to file.\n", myName());
    daemonListLock_.pr();
    // Each occupied slot gets its own new command object, sent by the route of its daemon. The
    // KBDD slot gets none.
    if (occupied(CM)) queueNegotiator(new DumplogsCommand);
    if (occupied(SCHEDD)) queueLocal(ZQ_ROUTE_SCHEDD, new DumplogsCommand);
    if (occupied(STARTD)) queueLocal(ZQ_ROUTE_STARTD, new DumplogsCommand);
    if (occupied(REGMGR)) queueRegionalManager(new DumplogsCommand);
    if (occupied(RESD)) queueResourceManager(new DumplogsCommand);
    daemonListLock_.v();
}
