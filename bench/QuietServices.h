// The job-queue daemon's services as a benchmark of the registry needs
// them: nothing is recorded, stored or sent.
#pragma once

#include "schedd/ScheddServices.h"

class QuietServices : public ScheddServices {
  public:
    bool jobAccountingOn() override { return false; }
    int drainState() override { return 0; }
    void appendJobHistory(Step *) override {}
    void storeCompleteStepStatus(Step *, int) override {}
    void returnJobKey(Step *, int) override {}
    void startStepsTerminatedThread(ScheddJob *) override {}
    void tellClusterCMs(ScheddStep *, int) override {}
    void writeGlobusLogFile(ScheddStep *, int) override {}
    void queueJobDeleteEvent(const string &, const string &) override {}
    void purgeCredentialProxies(Job *) override {}
    JobQueue *jobQueue() override { return nullptr; }
    IntervalTimer *createHeartbeatTimer(ScheddJob *) override { return nullptr; }
    void deleteApiQueue(Job *) override {}
};
