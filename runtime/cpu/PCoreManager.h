// PCoreManager: the processor cores of a machine in the order they were
// found, each with its online hardware threads.
#pragma once

#include <memory>
#include <vector>

#include "runtime/cpu/BitArray.h"
#include "runtime/cpu/SmtState.h"

class CpuInventory;

class ZqPCore {
  public:
    using AllocFcn = ZqPCore *(*)(int id, int threadsPerCore);
    static constexpr int kSubType = 154;

    explicit ZqPCore(int id) : id_(id) {}
    virtual ~ZqPCore() = default;
    static void registerAlloc(AllocFcn fcn);
    static ZqPCore *allocate(int id, int threadsPerCore);

    // Refreshes the core's CPUs: true when they changed.
    virtual int evaluate(CpuInventory &) { return 0; }

    int id() const { return id_; }
    bool present = false;
    BitArray cpus;

  private:
    int id_;
};

class PCoreManager {
  public:
    using AllocFcn = PCoreManager *(*)();
    static constexpr int kSubType = 153;

    virtual ~PCoreManager() = default;
    static void registerAlloc(AllocFcn fcn);
    static PCoreManager *allocate();

    // Refreshes the cores: true when any changed, came or went.
    virtual int evaluate(CpuInventory &) { return 0; }
    // The machine's SMT state as its threads show it now.
    virtual SmtStateType findSmtState() { return SMT_NOT_SUPPORTED; }
    // Switch the cores' threads: true unless a thread's file could not be
    // opened. This class switches nothing.
    virtual int enableSMT(SmtStateType) { return 0; }
    virtual int disableSMT() { return 0; }

    std::vector<std::unique_ptr<ZqPCore>> &cores() { return cores_; }
    const std::vector<std::unique_ptr<ZqPCore>> &cores() const { return cores_; }

  private:
    std::vector<std::unique_ptr<ZqPCore>> cores_;
};
