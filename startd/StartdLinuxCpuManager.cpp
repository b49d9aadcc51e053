#include "startd/StartdLinuxCpuManager.h"

#include <cerrno>
#include <string>
#include <vector>

#include "runtime/base/Log.h"
#include "runtime/cpu/CpuInventory.h"
#include "startd/CpuFiles.h"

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

int StartdLinuxCpuManager::evaluate(CpuInventory &inventory) {
    CpuFiles::AsRoot root;
    BitArray available;
    const std::string dir = CpuFiles::cpuDir();
    std::vector<std::string> names;
    int err = 0;
    if (!CpuFiles::listDir(dir, names, err))
        dprintfx(D::ALWAYS, "%s:Cannot open file %s. errno = %d.\n", kLabel, dir.c_str(), err);
    for (const std::string &name : names) {
        if (name.find("cpu") == std::string::npos) continue;
        const std::string cpuDirectory = dir + "/" + name;
        const std::string idPath = cpuDirectory + "/physical_id";
        std::string line;
        int number = -1;
        switch (CpuFiles::firstLine(idPath, line, err)) {
            case CpuFiles::OK:
                if (!CpuFiles::parseDecimal(line, number)) {
                    dprintfx(D::ALWAYS, "%s:Cannot read file %s.\n", kLabel, idPath.c_str());
                    number = -1;
                }
                dprintfx(D::GENERAL, "The CPU Id is %d\n", number);
                if (CpuFiles::cpuOnline(cpuDirectory, kLabel, number) && number >= 0)
                    available.set(number);
                break;
            case CpuFiles::NO_READ:
                dprintfx(D::ALWAYS, "%s:Cannot read file %s.\n", kLabel, idPath.c_str());
                dprintfx(D::GENERAL, "The CPU Id is %d\n", number);
                break;
            case CpuFiles::NO_OPEN:
                // Linux has no such file: a missing one is the common case.
                dprintfx(err == ENOENT ? D::GENERAL : D::ALWAYS,
                         "%s:Cannot open file %s. errno=%d.\n", kLabel, idPath.c_str(), err);
                // Without ids the name numbers the CPU, where SMT is not
                // counted from a device tree.
                if (inventory.smtState == SMT_NOT_SUPPORTED &&
                    CpuFiles::numberAfter(name, "cpu", number)) {
                    dprintfx(D::GENERAL, "%s:The CPU Id is %d (Got from %s)\n", kLabel, number,
                             cpuDirectory.c_str());
                    available.set(number);
                }
                break;
        }
    }
    dprintfx(D::JOBFLOW, "AFNT : available cpus %s\n", available.text().c_str());
    // What the nodes took out stays out: the set changes only when the
    // machine does.
    available.subtract(withheld);
    if (cpuLimit != 0 && cpuLimit != -1) {
        if (selection.count() != cpuLimit) selection = firstCpus(available, cpuLimit);
        available.intersect(selection);
    }
    if (available == availCpusBArray()) return 0;
    availCpusBArray(available);
    return 1;
}
