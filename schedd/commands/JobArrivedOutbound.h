// Reports of a new job to the central manager: JobArrived (7), and the
// base it shares with RecurringJobArrived (171). Each holds a reference on
// the job's record for its whole life and is tried five times more after
// a failed first attempt; then the central manager's view of this daemon's
// jobs is reset (ResetCM) and the report is given up.
#pragma once

#include "runtime/net/TransAction.h"

class Job;
class ScheddJob;

class JobReportOutboundTransaction : public OutboundTransAction {
  public:
    static constexpr int kTryLimit = 5;

    JobReportOutboundTransaction(int number, ScheddJob *record);
    ~JobReportOutboundTransaction() override;

  protected:
    // Counts a failed attempt: kRetry while the tries do not exceed the
    // limit, else the two give-up lines (routine's name, the job and the
    // tries), the reset of the central manager and kGiveUp.
    int retryOrGiveUp(const char *routine, const char *triedFormat, const char *queuingFormat);
    // The job and the ending integer 9, each failure logged with its
    // format (the job id); nonzero when both went.
    int sendJob(const char *jobFormat, const char *endingFormat);

    Job *job_;
    ScheddJob *record_;
    int tries_ = 0;
    int tryLimit_ = kTryLimit;
};

class JobArrivedOutboundTransaction : public JobReportOutboundTransaction {
  public:
    explicit JobArrivedOutboundTransaction(ScheddJob *record)
        : JobReportOutboundTransaction(7, record) {}
    void do_command() override;
    int reInit(int attempts) override;
};
