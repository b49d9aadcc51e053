/*
 * Builds the set of CPUs the machine offers from one reading of the CPU directory and reports
 * whether that set changed. The evaluation takes the online CPUs with a usable number, subtracts
 * those the node evaluation withheld in the round before, and then applies the CPU limit. The
 * reading is kept as a shared snapshot, so the node and core evaluations that follow judge the
 * same state of the files. They have to run after this one, since they also cut their own sets
 * with the set stored here.
 */
#include "startd/StartdLinuxCpuManager.h"

#include <cerrno>
#include <string>

#include "runtime/base/Log.h"
#include "runtime/cpu/CpuInventory.h"

namespace {
constexpr const char *kLabel = "virtual int StartdLinuxCpuManager::evaluate()";

// The CPUs of A in ascending number until limit are taken.
BitArray firstCpus(const BitArray &cpus, int limit) {
    BitArray chosen;
    for (int cpu : cpus.bits()) {
        if (chosen.count() >= limit) break;
        chosen.set(cpu);
    }
    return chosen;
}
}  // namespace

// Falls back to a fresh reading when the manager is of another type or has not evaluated yet. The
// shared pointer keeps a caller's snapshot alive even if a later evaluation replaces it.
std::shared_ptr<const CpuFiles::CpuSnapshot> StartdLinuxCpuManager::snapshotOf(
    CpuInventory &inventory) {
    auto *mine = dynamic_cast<StartdLinuxCpuManager *>(&inventory.cpuManager());
    if (mine && mine->snapshot_) return mine->snapshot_;
    CpuFiles::AsRoot root;
    return std::make_shared<const CpuFiles::CpuSnapshot>(CpuFiles::readCpuDir());
}

int StartdLinuxCpuManager::evaluate(CpuInventory &inventory) {
    {
        CpuFiles::AsRoot root;
        // The previous snapshot, null in the first round, is handed to the reader and is released
        // only when the new one is assigned.
        snapshot_ = std::make_shared<const CpuFiles::CpuSnapshot>(
            CpuFiles::readCpuDir(snapshot_.get()));
    }
    const CpuFiles::CpuSnapshot &cpus = *snapshot_;
    if (!cpus.listed)
        dprintfx(D::ALWAYS, "%s:Cannot open file %s. errno = %d.\n", kLabel,
                 CpuFiles::cpuDir().c_str(), cpus.listErr);
    BitArray available;
    for (const CpuFiles::CpuEntry &entry : cpus.entries) {
        int number = -1;
        switch (entry.id) {
            case CpuFiles::OK:
                if (!CpuFiles::parseDecimal(entry.idLine, number)) {
                    dprintfx(D::ALWAYS, "%s:Cannot read file %s/%s/physical_id.\n", kLabel,
                             CpuFiles::cpuDir().c_str(), entry.name.c_str());
                    // Back to -1, so that the check below skips the entry whatever the failed
                    // parse left in it.
                    number = -1;
                }
                dprintfx(D::GENERAL, "The CPU Id is %d\n", number);
                if (number >= 0 && CpuFiles::cpuOnline(entry, kLabel, number)) available.set(number);
                break;
            case CpuFiles::NO_READ:
                dprintfx(D::ALWAYS, "%s:Cannot read file %s/%s/physical_id.\n", kLabel,
                         CpuFiles::cpuDir().c_str(), entry.name.c_str());
                dprintfx(D::GENERAL, "The CPU Id is %d\n", number);
                break;
            case CpuFiles::NO_OPEN:
                // Linux has no such file: a missing one is the common case.
                if (entry.idErr != ENOENT || logWants(D::GENERAL))
                    dprintfx(entry.idErr == ENOENT ? D::GENERAL : D::ALWAYS,
                             "%s:Cannot open file %s/%s/physical_id. errno=%d.\n", kLabel,
                             CpuFiles::cpuDir().c_str(), entry.name.c_str(), entry.idErr);
                // Without ids the name numbers the CPU, where SMT is not
                // counted from a device tree.
                if (inventory.smtState == SMT_NOT_SUPPORTED && entry.nameNumber >= 0) {
                    number = entry.nameNumber;
                    if (logWants(D::GENERAL))
                        dprintfx(D::GENERAL, "%s:The CPU Id is %d (Got from %s/%s)\n", kLabel,
                                 number, CpuFiles::cpuDir().c_str(), entry.name.c_str());
                    available.set(number);
                }
                break;
        }
    }
    if (logWants(D::JOBFLOW))
        dprintfx(D::JOBFLOW, "AFNT : available cpus %s\n", available.text().c_str());
    // What the nodes took out stays out: the set changes only when the
    // machine does.
    available.subtract(withheld);
    if (cpuLimit != 0 && cpuLimit != -1) {
        // The selection is kept while its size equals the limit, so a chosen CPU that goes offline
        // is not replaced by another. With limit 2 and CPUs 0, 2 and 3 the selection is 0 and 2;
        // when 2 goes offline only 0 is offered, and 2 returns once it is online again.
        if (selection.count() != cpuLimit) selection = firstCpus(available, cpuLimit);
        available.intersect(selection);
    }
    if (available == availCpusBArray()) return 0;
    availCpusBArray(available);
    return 1;
}
