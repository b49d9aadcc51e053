// AddJobRmEvent: the job-add event for the registered schedulers: the
// scheduler the job was submitted for and the job, held with a reference
// of the event's own.
#pragma once

#include "runtime/model/RmEvent.h"

class Job;

inline constexpr int ZQ_TYPE_ADD_JOB_RM_EVENT = 187;

class AddJobRmEvent : public RmEvent {
  public:
    // The event kind of a job added to a job-queue daemon.
    static constexpr int kJobAdd = 0;

    AddJobRmEvent() : RmEvent(kJobAdd) {}
    ~AddJobRmEvent() override;
    AddJobRmEvent(const AddJobRmEvent &) = delete;
    AddJobRmEvent &operator=(const AddJobRmEvent &) = delete;

    int sub_type() const override { return ZQ_TYPE_ADD_JOB_RM_EVENT; }
    const char *type_name() const override { return "AddJobRmEvent"; }
    const char *eventName() const override { return "ZQR_JOB_ADD_EVENT"; }

    // Takes a reference on the job (released when the event goes).
    void job(Job *job);
    Job *job() const { return job_; }

  protected:
    // A received job is made here and held as if added.
    int routePayload(ZqStream &s) override;

  private:
    Job *job_ = nullptr;
};
