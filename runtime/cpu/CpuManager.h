// CpuManager: the CPUs of a machine that can run work. The execution
// daemon registers a subclass that fills them from the system; every other
// program keeps what the reports carry.
#pragma once

#include "runtime/cpu/BitArray.h"

class CpuInventory;

class CpuManager {
  public:
    using AllocFcn = CpuManager *(*)();
    static constexpr int kSubType = 123;

    virtual ~CpuManager() = default;
    // New managers are made by fcn (null: this class).
    static void registerAlloc(AllocFcn fcn);
    static CpuManager *allocate();

    // Refreshes the available CPUs: true when they changed.
    virtual int evaluate(CpuInventory &) { return 0; }

    const BitArray &availCpusBArray() const { return available_; }
    void availCpusBArray(const BitArray &cpus) { available_ = cpus; }

    // A configured limit on the CPUs offered (0 and -1: none), and the CPUs
    // chosen under it once.
    int cpuLimit = 0;
    BitArray selection;
    // The CPUs of NUMA nodes without memory, which the machine does not
    // offer (as the last node evaluation found them).
    BitArray withheld;

  private:
    BitArray available_;
};
