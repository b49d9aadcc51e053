// StartdLinuxCpuAffinity: the CPU-affinity table. In the "LOGICAL" mode one
// entry per logical CPU, in the "PHYSICAL" mode one per processor package
// (all its logical CPUs); each step reserves one entry's worth at its
// acceptance, its starter is pinned to a free entry when it starts (every
// process of the step inherits the mask), and the entry is free again when
// the starter ends. The table is built at the first reservation from the
// CPUs the daemon may run on.
//
// The count of entries free for reservation always equals the free entries
// less the reservations not yet pinned: a reservation is kept by step id,
// so that a rejection, a failed pin or a step leaving unpinned gives back
// exactly what its step holds.
#pragma once

#include <sched.h>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/sync/Semaphore.h"

class StartdLinuxCpuAffinity {
  public:
    enum class Mode { None, Physical, Logical };

    struct _cpu_map {
        int lcpu = 0;   // the (first) logical CPU
        int pcpu = -1;  // the package id, -1 when unknown
        int pid = 0;    // the starter pinned to it, 0 when free
        cpu_set_t mask;
    };

    // What the table is built from: the calling thread's CPUs, its pinning
    // to one CPU, and the package id of the CPU it runs on.
    class Probe {
      public:
        virtual ~Probe() = default;
        virtual bool ownMask(cpu_set_t &mask, int &err);
        virtual bool pinSelf(const cpu_set_t &mask, int &err);
        virtual int packageId();
    };

    // The mode is read at each use (a reconfiguration may change it).
    explicit StartdLinuxCpuAffinity(std::function<Mode()> mode,
                                    std::unique_ptr<Probe> probe = std::make_unique<Probe>());
    StartdLinuxCpuAffinity(const StartdLinuxCpuAffinity &) = delete;
    StartdLinuxCpuAffinity &operator=(const StartdLinuxCpuAffinity &) = delete;

    // The count after the reservation, or -1 when no entry is free (the
    // step is then rejected with code 25).
    int reserveCpu(const char *step);
    // A running starter of a step taken up after a restart holds the free
    // entry whose mask its own equals; without one its reservation is given
    // back. Answers the count.
    int recoverCpu(const char *step, int pid);
    // Pins the starter to a free entry; without one, or when the system
    // refuses, the starter runs unpinned and holds nothing.
    void setAffinity(const char *step, int pid);
    // Frees the entry pid holds, and the reservation the step (not
    // "UNSPEC") still holds unpinned.
    void clearAffinity(const char *step, int pid);
    // Gives back the reservation the step holds unpinned (a rejection).
    int releaseCpu(const char *step);

    int initialize();
    int initAffinityTable();
    void showAffinityTable(const char *title);
    // The pid's mask; all zero on failure.
    cpu_set_t getAffinity(const char *step, int pid);
    // One character per CPU from the table's highest down to 0.
    std::string printCpuMask(const cpu_set_t &mask) const;

    // What the table holds now, copied under its lock.
    int cpuCount();
    int availableCount();
    std::vector<_cpu_map> entries();
    // The mask of the entry pid holds (empty when none).
    cpu_set_t maskOf(int pid);

  private:
    cpu_set_t findNextAvailableCpu(int pid);
    // The reservation the step holds unpinned, taken; false without.
    bool takePending(const char *step);
    void lockWrite(const char *label);
    void lockRead(const char *label);
    void unlock(const char *label);

    std::function<Mode()> mode_;
    std::unique_ptr<Probe> probe_;
    Semaphore tableLock{1, 0};
    int cpuCount_ = -1;
    int availableCount_ = -1;
    int highestCpu_ = 0;
    std::vector<_cpu_map> cpuTable;
    std::unordered_map<std::string, int> pending_;
};

// Executes CPUID with EAX = leaf and ECX = subleaf; EAX and EBX are stored.
// Without the instruction both are 0.
void GETCPUID(unsigned leaf, unsigned *eax, unsigned *ebx, unsigned subleaf);
// The package id of the CPU the calling thread runs on (its initial APIC id
// without the logical-processor bits), or -1 for a processor of another
// vendor; the logical-processor count goes to logical.
int discoverPhysicalCpu();
int getAPIC(int &logical);
// The shift of the logical-processor bits for that count.
int physicalIdShift(int logical);
