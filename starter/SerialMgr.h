// SerialMgr: the job manager of a serial step (step types 0 and 4): one
// master task on this machine.
#pragma once

#include "starter/JobMgr.h"

class SerialMgr : public JobMgr {
  public:
    explicit SerialMgr(Job *job) : JobMgr(job) {}
    const char *jobType() const override { return "SERIAL"; }
    void sendStartupMail() override;
    void taskCompletes() override;
    void terminateTasks(int sig) override;
};
