/*
 * Sends a new job to the central manager and decides whether a failed attempt is repeated. The
 * base class keeps the job's record alive by a reference from constructor to destructor, which
 * lets a queued report outlast whoever created it. An attempt routes the job under the record's
 * shared lock, then the ending integer, then waits for the acknowledgement. A failure of any of
 * these leaves status_ at zero, and reInit counts the attempts in tries_ until the limit is
 * passed.
 */
#include "schedd/commands/JobArrivedOutbound.h"

#include "runtime/base/Log.h"
#include "runtime/model/Job.h"
#include "runtime/stream/ZqStream.h"
#include "schedd/LmDaemon.h"
#include "schedd/ScheddJob.h"

JobReportOutboundTransaction::JobReportOutboundTransaction(int number, ScheddJob *record)
    : OutboundTransAction(number, ZQ_SOCKET_STREAM),
      job_(record ? record->job() : nullptr),
      record_(record) {
    // Without a record job_ is null too; sendJob then fails and no reference has to be returned.
    if (!record_) return;
    int count = record_->get_ref(__PRETTY_FUNCTION__);
    if (job_ && !job_->scheddHost().empty())
        dprintfx(D::LOCKS, "%s: Job %s, jobRef count incremented to %d.\n", __PRETTY_FUNCTION__,
                 job_->id().c_str(), count);
}

JobReportOutboundTransaction::~JobReportOutboundTransaction() {
    if (!record_) return;
    // The record may go with the reference.
    string id = job_ ? job_->id() : string();
    // job_ came from the record and must not be used after this call, which may delete both.
    int count = record_->rel_ref(__PRETTY_FUNCTION__);
    if (count == 0)
        dprintfx(D::ALWAYS, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n",
                 __PRETTY_FUNCTION__, id.c_str(), count);
    else
        dprintfx(D::LOCKS, "%s: Job %s, jobRef count decremented to %d.\n", __PRETTY_FUNCTION__,
                 id.c_str(), count);
}

int JobReportOutboundTransaction::retryOrGiveUp(const char *routine, const char *triedFormat,
                                                const char *queuingFormat) {
    ++tries_;
    // With the limit of 5, failures one to five raise tries_ to 1 through 5 and give kRetry; the
    // sixth makes it 6, logs that number and gives up.
    if (tries_ <= tryLimit_) return kRetry;
    dprintfx(D::ALWAYS, triedFormat, routine, job_ ? job_->id().c_str() : "", tries_);
    dprintfx(D::ALWAYS, queuingFormat, routine);
    if (LmDaemon::theLmDaemon) LmDaemon::theLmDaemon->resetCM();
    return kGiveUp;
}

int JobReportOutboundTransaction::sendJob(const char *jobFormat, const char *endingFormat) {
    const char *id = job_ ? job_->id().c_str() : "";
    Element *const element = job_;
    stream_->encode();
    // Under the job's shared lock; its steps take their own as they go.
    if (record_) record_->ShareLock(__PRETTY_FUNCTION__);
    const int routed = job_ && stream_->route(element);
    // Unlocked before the result is looked at, so the failure return below cannot leave the record
    // locked.
    if (record_) record_->UnLock(__PRETTY_FUNCTION__);
    if (!routed) {
        dprintfx(D::ALWAYS, jobFormat, id);
        return 0;
    }
    if (!LmDaemon::sendEndingInteger(*stream_)) {
        dprintfx(D::ALWAYS, endingFormat, id);
        return 0;
    }
    return 1;
}

void JobArrivedOutboundTransaction::do_command() {
    const char *id = job_ ? job_->id().c_str() : "";
    dprintfx(D::COMMAND | D::JOBFLOW, "JOB_NEW: Job %s queued to CM.\n", id);
    status_ = sendJob("JOB_NEW: Error sending job %s to CM.\n",
                      "JOB_NEW: Error sending ending integer for job %s to CM.\n");
    if (!status_) return;
    int ack = 0;
    // Sending alone is not enough: status_ ends up nonzero only if the acknowledgement was
    // received.
    status_ = receive_ack(ack);
    if (!status_)
        dprintfx(D::ALWAYS,
                 "JOB_NEW: Cannot receive acknowledgement for job %s from central manager. Will "
                 "retry.\n",
                 id);
}

// The attempt count passed in is ignored; the base class counts in tries_.
int JobArrivedOutboundTransaction::reInit(int) {
    return retryOrGiveUp(__PRETTY_FUNCTION__,
                         "JOB_NEW(%s): Job %s tried to send to central manager %d times. Giving "
                         "up.\n",
                         "JOB_NEW(%s): Queuing ResetCMOutboundTransaction to central manager.\n");
}
