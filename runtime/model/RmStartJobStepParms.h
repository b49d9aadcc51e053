// An external scheduler's start of a step on resources it chose
// (RmJobStepStartCmd): the step, whether the execution daemon enforces
// the step's wall-clock limit, the machines with their task counts, each
// task's id and CPUs, the network usages and a partition id. On the wire
// the lists travel flattened, one array per field; verify_content checks
// that they fit together.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/model/CmdParms.h"

inline constexpr int ZQ_TYPE_RM_START_JOB_STEP_PARMS = 217;

inline constexpr ZQ_Specification ZQ_RmStartStepId = ZQ_Specification(217001);
inline constexpr ZQ_Specification ZQ_RmStartWallClockEnforced = ZQ_Specification(217002);
inline constexpr ZQ_Specification ZQ_RmStartMachineNames = ZQ_Specification(217003);
inline constexpr ZQ_Specification ZQ_RmStartMachineTaskCounts = ZQ_Specification(217004);
inline constexpr ZQ_Specification ZQ_RmStartTaskMachines = ZQ_Specification(217005);
inline constexpr ZQ_Specification ZQ_RmStartTaskIds = ZQ_Specification(217006);
inline constexpr ZQ_Specification ZQ_RmStartTaskCpuCounts = ZQ_Specification(217007);
inline constexpr ZQ_Specification ZQ_RmStartCpus = ZQ_Specification(217008);
inline constexpr ZQ_Specification ZQ_RmStartNetworkFirsts = ZQ_Specification(217009);
inline constexpr ZQ_Specification ZQ_RmStartNetworkSeconds = ZQ_Specification(217010);
inline constexpr ZQ_Specification ZQ_RmStartNetworkNames = ZQ_Specification(217011);
inline constexpr ZQ_Specification ZQ_RmStartNetworkFlags = ZQ_Specification(217012);
inline constexpr ZQ_Specification ZQ_RmStartNetworkModes = ZQ_Specification(217013);
inline constexpr ZQ_Specification ZQ_RmStartPartitionId = ZQ_Specification(217014);

class RmStartJobStepParms : public CmdParms {
  public:
    // Bound on the entries of any one list.
    static constexpr int kMaxEntries = 1 << 16;

    struct Task {
        int id = 0;
        std::vector<int> cpus;
    };
    struct MachineEntry {
        string name;
        int taskCount = 0;
        std::vector<Task> tasks;  // none when the scheduler names no tasks
    };
    struct NetworkEntry {
        int64_t first = 0;
        int second = 0;
        string name;
        int flag = 0;
        int mode = 0;
    };

    RmStartJobStepParms() = default;
    ~RmStartJobStepParms() override = default;

    int sub_type() const override { return ZQ_TYPE_RM_START_JOB_STEP_PARMS; }
    const char *type_name() const override { return "RmStartJobStepParms"; }

    string stepId;
    int wallClockEnforced = 0;
    string partitionId;

    void addMachine(const MachineEntry &m);
    void addNetwork(const NetworkEntry &n);
    // The lists as entries; verify_content first.
    std::vector<MachineEntry> machines() const;
    std::vector<NetworkEntry> networks() const;
    // Whether the flattened lists fit together: a step id, as many task
    // counts as machines (each 1 or more), every task on a listed machine,
    // as many CPUs as the tasks name, one of each network field per
    // network.
    bool verify_content() const;
    void freeResource();

    int encode(ZqStream &s) override;
    Element *fetch(ZQ_Specification spec) override;
    int insert(ZQ_Specification spec, Element *v) override;

  private:
    std::vector<string> machineNames_;
    std::vector<int> taskCounts_;
    std::vector<int> taskMachines_, taskIds_, taskCpuCounts_, cpus_;
    std::vector<int64_t> networkFirsts_;
    std::vector<int> networkSeconds_, networkFlags_, networkModes_;
    std::vector<string> networkNames_;
};

