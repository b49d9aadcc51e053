// StartdLinuxCpuManager: the machine's available CPUs as the system's cpu<k>
// directories show them: online CPUs with a number of 0 or more, within the
// configured CPU limit.
#pragma once

#include "runtime/cpu/CpuManager.h"

class StartdLinuxCpuManager : public CpuManager {
  public:
    static CpuManager *allocCpuMgr() { return new StartdLinuxCpuManager; }
    int evaluate(CpuInventory &inventory) override;
};
