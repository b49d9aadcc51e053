// Node: a node of a step, with its tasks, its resource requirements and the
// usage of each machine assigned to it; NodeMachineUsage: one machine's
// usage record in a node, with the CPUs the node's tasks use there
// (CpuUsage).
#pragma once

#include <memory>

#include "lib/AttributedList.h"
#include "lib/Vector.h"
#include "runtime/model/Task.h"
#include "runtime/model/ZqMachine.h"

inline constexpr int ZQ_TYPE_NODE = 43;
inline constexpr int ZQ_TYPE_NODE_MACHINE_USAGE = 44;

inline constexpr ZQ_Specification ZQ_NodeMachineUsageCount = ZQ_Specification(44001);
inline constexpr ZQ_Specification ZQ_NodeMachineUsageVirtualAddress = ZQ_Specification(44002);
inline constexpr ZQ_Specification ZQ_NodeTasks = ZQ_Specification(44101);
inline constexpr ZQ_Specification ZQ_NodeResourceReqs = ZQ_Specification(44102);
inline constexpr ZQ_Specification ZQ_NodeMachineUsages = ZQ_Specification(44103);

// The CPUs used by a step on a machine.
class CpuUsage : public Context {
  public:
    Vector<int> cpus;
};

class NodeMachineUsage : public Context {
  public:
    NodeMachineUsage() = default;
    ~NodeMachineUsage() override;

    int sub_type() const override { return ZQ_TYPE_NODE_MACHINE_USAGE; }
    const char *type_name() const override { return "NodeMachineUsage"; }

    // Replaces the CPU usages with a copy of list, holding a reference on
    // every usage in it; the references on the usages replaced are dropped.
    void cpuUsages(const SimpleVector<CpuUsage *> &list);
    const SimpleVector<CpuUsage *> &cpuUsages() const { return cpuUsages_; }

    // The number of the node's tasks assigned to the machine.
    int count = 0;
    string virtualAddress;

    // The count and the virtual address travel; the CPU usages are the
    // execution daemon's own.
    int encode(ZqStream &s) override;
    Element *fetch(ZQ_Specification spec) override;
    int insert(ZQ_Specification spec, Element *v) override;
    int routeFastPath(ZqStream &s) override;

  private:
    void releaseCpuUsages();
    SimpleVector<CpuUsage *> cpuUsages_{0, 5};
};

class Node : public Context {
  public:
    using MachineUsages = AttributedList<ZqMachine, NodeMachineUsage>;

    int sub_type() const override { return ZQ_TYPE_NODE; }
    const char *type_name() const override { return "Node"; }

    // The usage record of machine, searched circularly from the caller's
    // cursor (left on the match); null when the node has none.
    NodeMachineUsage *machineUsage(ZqMachine *machine, MachineUsages::cursor_t &cursor);

    // The task instances started per machine assignment: the initiators
    // of every task, or of every task but the master when excludeMaster is
    // set.
    int initiatorCount(int excludeMaster) const;

    CountedList<Task> tasks;
    CountedList<ZqResourceReq> resourceReqs;
    // The machines the node is assigned to, each with its usage there. A
    // node that was never dispatched (every queued one) holds no list: it
    // is made at the first use and goes again when a read leaves it empty.
    MachineUsages &machineUsages();
    // Readers take this one, which makes nothing.
    const MachineUsages &machineUsages() const;
    void clearMachineUsages() { machineUsages_.reset(); }

    int encode(ZqStream &s) override;
    int decode(ZQ_Specification spec, ZqStream &s) override;
    int routeFastPath(ZqStream &s) override;

  private:
    // Routes the list, an empty one while the node holds none.
    int routeMachineUsages(ZqStream &s, bool fastPath);

    std::unique_ptr<MachineUsages> machineUsages_;
};
