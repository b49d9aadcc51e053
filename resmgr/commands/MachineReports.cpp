/*
 * Takes in what the machines' daemons tell the resource manager. A buffered report is only copied
 * into bytes on its connection; a twin carrying the same transaction number is queued on the
 * sending machine and later feeds those bytes to the machine's handler. The reset and shutdown
 * commands change the machine record themselves, and the shutdowns first call
 * waitReportsApplied(). Code that needs both the update-queues lock and a machine's lock takes the
 * update-queues lock first.
 */
#include "resmgr/commands/MachineReports.h"

#include <errno.h>

#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrLocks.h"
#include "resmgr/ResMgrMachine.h"
#include "resmgr/commands/ReportBuffer.h"
#include "runtime/base/Log.h"
#include "runtime/model/RmEvents.h"
#include "runtime/stream/ZqStream.h"

void BufferedReport::do_command() {
    ResMgrMachine *m = machine();
    std::vector<char> bytes;
    if (!m || !ReportBuffer::readRest(*stream_, bytes)) {
        dprintfx(D::ALWAYS, readFailure(), peer() ? peer()->name().c_str() : "?");
        status_ = 0;
        return;
    }
    traceTransaction(name(), peer(), D::COMMAND);
    auto *twin = new ReportLocalTransaction(transactionNumber(), m, std::move(bytes));
    // When queueing fails the twin still belongs to this method and is deleted here, which also
    // gives back its machine reference. After a success it must not be touched again.
    if (!m->queueLocal(twin)) {
        dprintfx(D::ALWAYS, "%s: the %s report of %s could not be queued.\n", programName(),
                 name(), m->name().c_str());
        delete twin;
        status_ = 0;
    }
}

ReportLocalTransaction::ReportLocalTransaction(int code, ResMgrMachine *machine,
                                               std::vector<char> bytes)
    : OutboundTransAction(code, ZQ_SOCKET_STREAM), machine_(machine), bytes_(std::move(bytes)) {
    // Keeps the machine record alive while the twin waits in the queue; the destructor gives the
    // reference back, whether or not the twin ever ran.
    machine_->get_ref("ReportLocalTransaction::ReportLocalTransaction()");
}

ReportLocalTransaction::~ReportLocalTransaction() {
    machine_->rel_ref("ReportLocalTransaction::~ReportLocalTransaction()");
}

void ReportLocalTransaction::do_command() {
    std::unique_ptr<NetRecordStream> s = ReportBuffer::reader(bytes_);
    // A report that does not decode is logged by its handler and dropped:
    // it is never applied twice.
    switch (number()) {
        // The number is the one BufferedReport passed on from the inbound transaction, so a report
        // received as 19 is decoded by scheddInfo().
        case 19: machine_->scheddInfo(*s); break;
        case 20: machine_->startdInfo(*s); break;
        case 120: machine_->sendAllAdapters(*s); break;
        default: break;
    }
    // Swapping with an empty vector frees the storage at once, where clear() would keep the
    // capacity for as long as the twin exists.
    std::vector<char>().swap(bytes_);
}

void ScheddResetBase::do_command() {
    // The request is its header alone.
    stream_->decode();
    stream_->skiprecord();
    static const char *const label = "virtual void ScheddResetCommand::do_command()";
    // The cast gives null both for no peer and for a peer of another type, so one test below
    // covers the two.
    auto *m = dynamic_cast<ResMgrMachine *>(peer());
    ResMgrDaemon *d = ResMgrDaemon::theResMgr;
    if (!m || !d) {
        status_ = 0;
        return;
    }
    dprintfx(D::GENERAL, "Got ScheddReset command from %s\n", m->name().c_str());
    traceTransaction("ScheddReset", m, D::COMMAND);
    if (m->fenced()) {
        dprintfx(D::ALWAYS, "ScheddReset command for \"%s\" discarded. Schedd has been fenced.\n",
                 m->name().c_str());
        // No reply: the connection ends, so the sender's read fails at once.
        status_ = 0;
        return;
    }
    // A first request waits for the disk, and every answer for the peer:
    // neither holds up transactions that hold the global thread control.
    Thread::loseControl();
    JobKeySetManager &keys = d->jobKeySets();
    int start = 0;
    {
        // The hold covers only the lookup and the copy into start, so the job-key lock is free
        // again before the reply is written.
        TracedWriteHold hold(keys.lock(), "job_keys", label);
        JobKeySet *set = keys.getJobKeySet(m->name());
        if (!set) {
            dprintfx(D::ALWAYS, "Request for job key range for %s failed.\n", m->name().c_str());
            status_ = 0;
            return;
        }
        start = set->_job_key_range_start;
    }
    stream_->encode();
    if (!stream_->route(start) || !stream_->endofrecord(1)) {
        dprintfx(D::ALWAYS,
                 "Could not send job key range to job manager daemon on %s, errno=%d.\n",
                 m->name().c_str(), errno);
        status_ = 0;
        return;
    }
    // The machine is marked as up only after the reply went out; a failed send returns above and
    // leaves its state as it was.
    ResMgrLocks::writeLock(d->updateQueuesLock(), ResMgrDaemon::kUpdateQueuesLock, label);
    m->lock(label);
    // State 0 is the value by which GetActiveScheddsInboundTransaction picks the machines it
    // names.
    m->set_schedd_state(0);
    m->set_connected(1);
    m->schedd_reset(22);
    ResMgrLocks::release(d->updateQueuesLock(), ResMgrDaemon::kUpdateQueuesLock, label);
    m->unlock(label);
}

void ScheddShutdownBase::do_command() {
    // The request is its header alone.
    stream_->decode();
    stream_->skiprecord();
    static const char *const label = "virtual void ScheddShutdownCommand::do_command()";
    ResMgrMachine *m = machine();
    ResMgrDaemon *d = ResMgrDaemon::theResMgr;
    if (!m || !d) {
        status_ = 0;
        return;
    }
    traceTransaction("ScheddShutdown", m, D::ALWAYS);
    // Must come before the locks: a twin queued on a machine may need the same ones, as the
    // heartbeat twin does, so waiting with them held could block both.
    m->waitReportsApplied();
    ResMgrLocks::writeLock(d->updateQueuesLock(), ResMgrDaemon::kUpdateQueuesLock, label);
    m->lock(label);
    m->stampReport();
    m->set_connected(0);
    if (m->has(ResMgrMachine::kScheddUp)) m->schedd_down();
    ResMgrLocks::release(d->updateQueuesLock(), ResMgrDaemon::kUpdateQueuesLock, label);
    m->unlock(label);
}

void StartdShutdownBase::do_command() {
    // The request is its header alone.
    stream_->decode();
    stream_->skiprecord();
    static const char *const label = "virtual void StartdShutdownCommand::do_command()";
    ResMgrMachine *m = machine();
    if (!m) {
        status_ = 0;
        return;
    }
    traceTransaction("StartdShutdown", m, D::ALWAYS);
    m->waitReportsApplied();
    m->lock(label);
    m->stampReport();
    m->set_startd_running(0);
    m->setFlag(ResMgrMachine::kStartdUp, false);
    // The heartbeat twin compares with this exact string to decide whether to call machine_down().
    m->set_startd_state("Down");
    m->unlock(label);
    dprintfx(D::GENERAL,
             "Send ZQR_MACHINE_DOWN_EVENT for machine %s to all registered processes.\n",
             m->name().c_str());
    auto *event = new MachineDownRmEvent;
    event->machineName = m->name();
    queueResMgrEvent(event);
}
