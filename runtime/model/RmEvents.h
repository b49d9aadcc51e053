// The kinds of event the resource manager hands to the registered
// schedulers, one class each, with the type codes the context factory
// makes them by. Machine events carry the machines they are about in their
// machine router (the host names); daemon events carry the machine name.
#pragma once

#include <vector>

#include "runtime/model/RmEvent.h"

namespace RmEventKind {
constexpr int JobAdd = 0, JobDelete = 1, JobStateChange = 2, MachineConfig = 3,
              MachineUpdate = 4, MachineDown = 5, ResourceManagerUp = 6,
              ResourceManagerDown = 7, JobMgrUp = 8, JobMgrDown = 9, AllJobs = 10,
              AllMachines = 11, UpdateStep = 12, JobIdChanged = 13, MachineUpdateAdapter = 14;
}  // namespace RmEventKind

// The machines an event is about, by name.
class MachineRouter {
  public:
    void addHost(const string &host) { hosts_.push_back(host); }
    const std::vector<string> &hosts() const { return hosts_; }

  private:
    std::vector<string> hosts_;
};

// An event of a fixed kind and type code.
template <int Kind, int Type>
class KindRmEvent : public RmEvent {
  public:
    KindRmEvent() : RmEvent(Kind) {}
    int sub_type() const override { return Type; }
};

#define TARV_RM_EVENT(Name, Kind, Type, Extra)                               \
    class Name : public KindRmEvent<RmEventKind::Kind, Type> {               \
      public:                                                                \
        const char *type_name() const override { return #Name; }            \
        Extra                                                                \
    };

#define TARV_RM_MACHINES MachineRouter machines;
#define TARV_RM_NAME string machineName;

TARV_RM_EVENT(DeleteJobRmEvent, JobDelete, 188, )
TARV_RM_EVENT(JobStateChangeRmEvent, JobStateChange, 189, )
TARV_RM_EVENT(MachineConfigRmEvent, MachineConfig, 190, TARV_RM_MACHINES)
TARV_RM_EVENT(MachineUpdateRmEvent, MachineUpdate, 191, TARV_RM_MACHINES)
TARV_RM_EVENT(MachineDownRmEvent, MachineDown, 192, TARV_RM_NAME)
TARV_RM_EVENT(ResourceManagerUpRmEvent, ResourceManagerUp, 193, )
TARV_RM_EVENT(ResourceManagerDownRmEvent, ResourceManagerDown, 194, )
TARV_RM_EVENT(JobMgrUpRmEvent, JobMgrUp, 195, TARV_RM_NAME)
TARV_RM_EVENT(JobMgrDownRmEvent, JobMgrDown, 196, TARV_RM_NAME)
TARV_RM_EVENT(AllJobsRmEvent, AllJobs, 197, )
TARV_RM_EVENT(AllMachinesRmEvent, AllMachines, 198, TARV_RM_MACHINES)
TARV_RM_EVENT(UpdateStepRmEvent, UpdateStep, 203, )
TARV_RM_EVENT(JobIdChangedRmEvent, JobIdChanged, 204, )
TARV_RM_EVENT(MachineUpdateAdapterRmEvent, MachineUpdateAdapter, 206, TARV_RM_MACHINES)

#undef TARV_RM_NAME
#undef TARV_RM_MACHINES
#undef TARV_RM_EVENT
