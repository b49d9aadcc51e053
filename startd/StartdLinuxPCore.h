// StartdLinuxPCoreManager and StartdLinuxPCore: the machine's processor
// cores, counted where the device tree lists "PowerPC" cores, with their
// online hardware threads; the machine's SMT state and the switching of
// threads on and off through their "online" files. Core c holds the CPUs
// c*T to c*T+T-1 for T threads per core; thread 0 of a core is never
// switched, so CPU 0 stays online.
#pragma once

#include <memory>

#include "runtime/cpu/PCoreManager.h"
#include "startd/CpuFiles.h"

class StartdLinuxPCoreManager : public PCoreManager {
  public:
    static PCoreManager *allocPCoreMgr() { return new StartdLinuxPCoreManager; }

    // The cores the device tree lists, and the CPUs with a number of 0 or
    // more; 0 when the directory cannot be read.
    int findNumCores();
    int findNumCpus();
    // From the files as the last evaluation read them, when it has not been
    // asked since (the SMT evaluation follows the core evaluation), else
    // from the files now.
    SmtStateType findSmtState() override;
    // Writes value to the online file of every thread but a core's first
    // (threads from the limit on get '0'): true unless a file could not be
    // opened.
    int setSmtState(char value, SmtStateType state);
    int enableSMT(SmtStateType state) override { return setSmtState('1', state); }
    int disableSMT() override { return setSmtState('0', SMT_OFF); }
    // The core of that id is marked present, or a new one appended (true).
    int addPCore(int id, int threadsPerCore);
    int evaluate(CpuInventory &inventory) override;

  private:
    int countCpus(const CpuFiles::CpuSnapshot &cpus);
    SmtStateType smtStateOf(const CpuFiles::CpuSnapshot &cpus, int cores);

    // The CPU numbers the last count found, which alone are ever written.
    BitArray counted_;
    // What the last evaluation read, for the SMT evaluation after it.
    std::shared_ptr<const CpuFiles::CpuSnapshot> evaluated_;
    int evaluatedCores_ = 0;
};

class StartdLinuxPCore : public ZqPCore {
  public:
    StartdLinuxPCore(int id, int threads) : ZqPCore(id), threadsPerCore(threads) {}
    static ZqPCore *allocPCore(int id, int threadsPerCore) {
        return new StartdLinuxPCore(id, threadsPerCore);
    }
    int evaluate(CpuInventory &inventory) override;

    int threadsPerCore = 0;
};
