// StartdLinuxCpuManager: the machine's available CPUs as the system's cpu<k>
// directories show them: online CPUs with a number of 0 or more, within the
// configured CPU limit. The directory read by its evaluation serves the
// node and core evaluations of the same round.
#pragma once

#include <memory>

#include "runtime/cpu/CpuManager.h"
#include "startd/CpuFiles.h"

class StartdLinuxCpuManager : public CpuManager {
  public:
    static CpuManager *allocCpuMgr() { return new StartdLinuxCpuManager; }
    int evaluate(CpuInventory &inventory) override;

    // The CPU directory as the inventory's CPU evaluation last read it, or
    // read now when there is none.
    static std::shared_ptr<const CpuFiles::CpuSnapshot> snapshotOf(CpuInventory &inventory);

  private:
    std::shared_ptr<const CpuFiles::CpuSnapshot> snapshot_;
};
