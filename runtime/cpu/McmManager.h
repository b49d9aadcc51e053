// McmManager: the NUMA nodes (MCMs) of a machine, in ascending MCM id, each
// with the CPUs it holds.
#pragma once

#include <memory>
#include <vector>

#include "runtime/cpu/BitArray.h"

class CpuInventory;

class ZqMcm {
  public:
    using AllocFcn = ZqMcm *(*)(int id);
    static constexpr int kSubType = 125;

    explicit ZqMcm(int id) : id_(id) {}
    virtual ~ZqMcm() = default;
    static void registerAlloc(AllocFcn fcn);
    static ZqMcm *allocate(int id);

    // Refreshes the node's CPUs: true when they changed.
    virtual int evaluate(CpuInventory &) { return 0; }

    int id() const { return id_; }
    int physicalId = -1;  // the NUMA node number
    bool fresh = false;
    BitArray cpus;

  private:
    int id_;
};

class McmManager {
  public:
    using AllocFcn = McmManager *(*)();
    static constexpr int kSubType = 123;

    virtual ~McmManager() = default;
    static void registerAlloc(AllocFcn fcn);
    static McmManager *allocate();

    // Refreshes the nodes: true when any changed, came or went.
    virtual int evaluate(CpuInventory &) { return 0; }
    // The NUMA domain of a network device, or -1.
    virtual int getDeviceMcmId(const char *) const { return -1; }

    std::vector<std::unique_ptr<ZqMcm>> &mcms() { return mcms_; }
    const std::vector<std::unique_ptr<ZqMcm>> &mcms() const { return mcms_; }

  private:
    std::vector<std::unique_ptr<ZqMcm>> mcms_;
};
