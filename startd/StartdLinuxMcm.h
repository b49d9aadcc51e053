// StartdLinuxMcmManager and StartdLinuxMcm: the machine's NUMA nodes as the
// system's node<n> directories show them, each with its online CPUs; a
// node without memory takes its CPUs out of what the machine offers.
#pragma once

#include "runtime/cpu/McmManager.h"

class StartdLinuxMcmManager : public McmManager {
  public:
    static McmManager *allocMcmMgr() { return new StartdLinuxMcmManager; }
    int evaluate(CpuInventory &inventory) override;
    // The node of the MCM id is marked fresh with that node number; a new
    // MCM is inserted in id order (true).
    int addMCM(int physicalId, int mcmId);
    int getDeviceMcmId(const char *device) const override;
};

class StartdLinuxMcm : public ZqMcm {
  public:
    explicit StartdLinuxMcm(int id) : ZqMcm(id) {}
    static ZqMcm *allocMcm(int id) { return new StartdLinuxMcm(id); }
    int evaluate(CpuInventory &inventory) override;
};
