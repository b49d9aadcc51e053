// The kinds of event for the registered schedulers, one class each, with
// the type codes the context factory makes them by. Machine events carry
// the machines they are about in their machine router (the host names);
// daemon events carry the machine name; job events carry the job, the
// step or the ids they are about.
#pragma once

#include <optional>
#include <vector>

#include "runtime/model/AddJobRmEvent.h"
#include "runtime/model/RmEvent.h"
#include "runtime/model/Rusage.h"

class Step;

namespace RmEventKind {
constexpr int JobAdd = 0, JobDelete = 1, JobStateChange = 2, MachineConfig = 3,
              MachineUpdate = 4, MachineDown = 5, ResourceManagerUp = 6,
              ResourceManagerDown = 7, JobMgrUp = 8, JobMgrDown = 9, AllJobs = 10,
              AllMachines = 11, UpdateStep = 12, JobIdChanged = 13, MachineUpdateAdapter = 14;
}  // namespace RmEventKind

// Texts on a stream: a count, then each text. Read texts are appended as
// they arrive.
int routeTexts(ZqStream &s, std::vector<string> &texts);

// A job or a step in its element form (the form every daemon reads,
// whatever model subclass wrote it): written, or read into a new object
// referenced once for the caller. Nonzero on success.
template <class T>
int routeModelElement(ZqStream &s, T *&object);

// The machines an event is about, by name.
class MachineRouter {
  public:
    void addHost(const string &host) { hosts_.push_back(host); }
    const std::vector<string> &hosts() const { return hosts_; }
    int route(ZqStream &s) { return routeTexts(s, hosts_); }

  private:
    std::vector<string> hosts_;
};

// An event of a fixed kind and type code.
template <int Kind, int Type>
class KindRmEvent : public RmEvent {
  public:
    static constexpr int kType = Type;
    KindRmEvent() : RmEvent(Kind) {}
    int sub_type() const override { return Type; }
};

#define TARV_RM_EVENT(Name, Kind, Type, EventName, Extra)                    \
    class Name : public KindRmEvent<RmEventKind::Kind, Type> {               \
      public:                                                                \
        const char *type_name() const override { return #Name; }            \
        const char *eventName() const override { return EventName; }        \
        Extra                                                                \
    };

#define TARV_RM_MACHINES \
    MachineRouter machines; \
  protected:             \
    int routePayload(ZqStream &s) override { return machines.route(s); }
#define TARV_RM_NAME \
    string machineName; \
  protected:            \
    int routePayload(ZqStream &s) override;

TARV_RM_EVENT(MachineConfigRmEvent, MachineConfig, 190, "ZQR_MACHINE_CONFIG_EVENT", TARV_RM_MACHINES)
TARV_RM_EVENT(MachineUpdateRmEvent, MachineUpdate, 191, "ZQR_MACHINE_UPDATE_EVENT", TARV_RM_MACHINES)
TARV_RM_EVENT(MachineDownRmEvent, MachineDown, 192, "ZQR_MACHINE_DOWN_EVENT", TARV_RM_NAME)
TARV_RM_EVENT(ResourceManagerUpRmEvent, ResourceManagerUp, 193, "ZQR_RESOURCE_MGR_UP_EVENT", )
TARV_RM_EVENT(ResourceManagerDownRmEvent, ResourceManagerDown, 194, "ZQR_RESOURCE_MGR_DOWN_EVENT", )
TARV_RM_EVENT(JobMgrUpRmEvent, JobMgrUp, 195, "ZQR_JOB_MGR_UP_EVENT", TARV_RM_NAME)
TARV_RM_EVENT(JobMgrDownRmEvent, JobMgrDown, 196, "ZQR_JOB_MGR_DOWN_EVENT", TARV_RM_NAME)
TARV_RM_EVENT(AllMachinesRmEvent, AllMachines, 198, "ZQR_ALL_MACHINES_EVENT", TARV_RM_MACHINES)
TARV_RM_EVENT(MachineUpdateAdapterRmEvent, MachineUpdateAdapter, 206,
              "ZQR_MACHINE_UPDATE_ADAPTER_EVENT", TARV_RM_MACHINES)

#undef TARV_RM_NAME
#undef TARV_RM_MACHINES
#undef TARV_RM_EVENT

// A job that left its job-queue daemon: its id (host.number, perhaps
// followed by "@" and more).
class DeleteJobRmEvent : public KindRmEvent<RmEventKind::JobDelete, 188> {
  public:
    const char *type_name() const override { return "DeleteJobRmEvent"; }
    const char *eventName() const override { return "ZQR_JOB_DELETE_EVENT"; }
    string jobId;

  protected:
    int routePayload(ZqStream &s) override;
};

// A step's new state with its completion data; the usage only where the
// state carries one.
class JobStateChangeRmEvent : public KindRmEvent<RmEventKind::JobStateChange, 189> {
  public:
    const char *type_name() const override { return "JobStateChangeRmEvent"; }
    const char *eventName() const override { return "ZQR_JOB_STEP_STATE_CHANGE_EVENT"; }
    string stepId, jobId;
    int state = 0;
    string machine;
    int machineFlag = 0;
    std::optional<Rusage> usage;
    int64_t completionTime = 0;
    int completionCode = 0;

  protected:
    int routePayload(ZqStream &s) override;
};

// Every job a job-queue daemon holds for one registration, each with a
// reference of the event's own.
class AllJobsRmEvent : public KindRmEvent<RmEventKind::AllJobs, 197> {
  public:
    AllJobsRmEvent() = default;
    ~AllJobsRmEvent() override;
    AllJobsRmEvent(const AllJobsRmEvent &) = delete;
    AllJobsRmEvent &operator=(const AllJobsRmEvent &) = delete;
    const char *type_name() const override { return "AllJobsRmEvent"; }
    const char *eventName() const override { return "ZQR_ALL_JOBS_EVENT"; }

    void addJob(Job *job);
    const std::vector<Job *> &jobs() const { return jobs_; }

  protected:
    int routePayload(ZqStream &s) override;

  private:
    std::vector<Job *> jobs_;
};

// A step as its job-queue daemon now holds it, with a reference of the
// event's own.
class UpdateStepRmEvent : public KindRmEvent<RmEventKind::UpdateStep, 203> {
  public:
    UpdateStepRmEvent() = default;
    ~UpdateStepRmEvent() override { step(nullptr); }
    UpdateStepRmEvent(const UpdateStepRmEvent &) = delete;
    UpdateStepRmEvent &operator=(const UpdateStepRmEvent &) = delete;
    const char *type_name() const override { return "UpdateStepRmEvent"; }

    void step(Step *s);
    Step *step() const { return step_; }

  protected:
    int routePayload(ZqStream &s) override;

  private:
    Step *step_ = nullptr;
};

// A job that moved to another job-queue daemon: its old and new ids, the
// daemon that holds it now, and its steps' old and new ids.
class JobIdChangedRmEvent : public KindRmEvent<RmEventKind::JobIdChanged, 204> {
  public:
    const char *type_name() const override { return "JobIdChangedRmEvent"; }
    const char *eventName() const override { return "ZQR_JOB_ID_CHANGE_EVENT"; }
    string oldJobId, newJobId, jobManager;
    std::vector<string> oldStepIds, newStepIds;

  protected:
    int routePayload(ZqStream &s) override;
};
