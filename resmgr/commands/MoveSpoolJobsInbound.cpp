/*
 * Reads a job id, a source host and a target host and answers with one acknowledgement number. The
 * checks run in a fixed order, source, target, then job, and the first one that settles the answer
 * ends the command, so an unfenced source hides anything to be said about the target. The
 * references taken by the lookups are given back before the command ends.
 */
#include "resmgr/commands/MoveSpoolJobsInbound.h"

#include "resmgr/ResMgrDaemon.h"
#include "runtime/base/Log.h"
#include "runtime/model/Job.h"
#include "runtime/model/ZqMachine.h"
#include "runtime/stream/ZqStream.h"

namespace {
constexpr const char *kFn = "virtual void MoveSpoolJobsInboundTransaction::do_command()";
constexpr const char *kRef = "MoveSpoolJobsInboundTransaction::do_command()";
}  // namespace

void MoveSpoolJobsInboundTransaction::do_command() {
    dprintfx(D::GENERAL, "MOVE_SPOOL: Receiving movespool from schedd on %s.\n",
             peer() ? peer()->name().c_str() : "?");
    dprintfx(D::COMMAND, "%s: Got MoveSpoolJobs transaction from %s\n", programName(),
             peer() ? peer()->name().c_str() : "?");
    stream_->decode();
    stream_->skiprecord();
    string jobId, source, target;
    struct {
        string *value;
        const char *failure;
    } reads[] = {{&jobId, "%s: Error receiving job_id. \n"},
                 {&source, "%s: Error receiving orig_schedd_host. \n"},
                 {&target, "%s: Error receiving schedd_host. \n"}};
    // The table is in the order of the strings in the record, so its rows must not be rearranged.
    // A failed read ends the command without an acknowledgement.
    for (const auto &r : reads) {
        if (!stream_->route(*r.value)) {
            dprintfx(D::ALWAYS, r.failure, kFn);
            status_ = 0;
            return;
        }
    }
    // A source that is not known passes this check. With an unknown source, a known unfenced
    // target and an unknown job the answer is 2.
    if (ZqMachine *from = Machine::find_machine(source, 1)) {
        bool fenced = from->fenced() != 0;
        from->rel_ref(kRef);
        if (!fenced) {
            dprintfx(D::ALWAYS, "(MOVE_SPOOL_JOBS) %s: Schedd %s is not currently fenced.\n", kFn,
                     source.c_str());
            dprintfx(D::GENERAL, "(MOVE_SPOOL_JOBS) %s: Sending ack %d.\n", kFn, 4);
            send_ack(4);
            return;
        }
    }
    ZqMachine *to = Machine::find_machine(target, 1);
    if (!to) {
        dprintfx(D::GENERAL,
                 "(MOVE_SPOOL_JOBS): Couldn't find machine object for %s, sending ack = 3.\n",
                 target.c_str());
        send_ack(3);
        return;
    }
    if (to->fenced()) {
        dprintfx(D::ALWAYS, "(MOVE_SPOOL_JOBS) %s: Schedd %s is currently fenced.\n", kFn,
                 target.c_str());
        dprintfx(D::GENERAL, "(MOVE_SPOOL_JOBS) %s: Sending ack %d.\n", kFn, 5);
        send_ack(5);
        to->rel_ref(kRef);
        return;
    }
    // The answer also stays 2 when there is no daemon object to ask for the job.
    int ack = 2;
    ResMgrDaemon *d = ResMgrDaemon::theResMgr;
    if (Job *job = d ? d->findJob(jobId) : nullptr) {
        job->rel_ref(kRef);
        ack = 1;
    } else {
        dprintfx(D::GENERAL, "(MOVE_SPOOL_JOBS): Couldn't find job %s. Sending ack = 2.\n",
                 jobId.c_str());
    }
    to->rel_ref(kRef);
    send_ack(ack);
}
