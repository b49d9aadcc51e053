// CpuInventory: what a machine holds of its CPUs: the CPU, NUMA-node (MCM)
// and processor-core managers, made through their registered factories,
// and the SMT state found at start-up and now. Its holder's lock guards it.
// A machine report carries it as four fields.
#pragma once

#include <memory>

#include "runtime/cpu/CpuManager.h"
#include "runtime/cpu/McmManager.h"
#include "runtime/cpu/PCoreManager.h"
#include "runtime/cpu/SmtState.h"
#include "runtime/model/Types.h"

class Element;

// The machine fields of the inventory: the available CPUs (array of CPU
// numbers), the NUMA nodes (array of [MCM id, node number, CPUs...]), the
// SMT state found at start-up and now (ints) and the cores (array of
// [core id, CPUs...]).
inline constexpr ZQ_Specification ZQ_MachineAvailableCpus = ZQ_Specification(25155);
inline constexpr ZQ_Specification ZQ_MachineMcms = ZQ_Specification(25156);
inline constexpr ZQ_Specification ZQ_MachineSmtBootState = ZQ_Specification(25162);
inline constexpr ZQ_Specification ZQ_MachineSmtState = ZQ_Specification(25163);
inline constexpr ZQ_Specification ZQ_MachinePCores = ZQ_Specification(25164);

class CpuInventory {
  public:
    CpuInventory();
    CpuInventory(const CpuInventory &) = delete;
    CpuInventory &operator=(const CpuInventory &) = delete;

    CpuManager &cpuManager() { return *cpu_; }
    McmManager &mcmManager() { return *mcm_; }
    PCoreManager &pcoreManager() { return *pcore_; }
    const CpuManager &cpuManager() const { return *cpu_; }
    const McmManager &mcmManager() const { return *mcm_; }
    const PCoreManager &pcoreManager() const { return *pcore_; }

    SmtStateType smtBootState = SMT_NOT_SUPPORTED;
    SmtStateType smtState = SMT_NOT_SUPPORTED;

    static bool isField(ZQ_Specification spec);
    // A new element of the field, or null for a code not of the inventory.
    Element *fetch(ZQ_Specification spec) const;
    // Takes the field's value from the element: 1, or 0 when it is not of
    // the field's form (nothing is changed then).
    int store(ZQ_Specification spec, const Element &value);
    // Takes every field of other.
    void copyFrom(const CpuInventory &other);

  private:
    std::unique_ptr<CpuManager> cpu_;
    std::unique_ptr<McmManager> mcm_;
    std::unique_ptr<PCoreManager> pcore_;
};
