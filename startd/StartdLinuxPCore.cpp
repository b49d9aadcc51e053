#include "startd/StartdLinuxPCore.h"

#include <cerrno>
#include <string>
#include <vector>

#include "runtime/base/Log.h"
#include "runtime/cpu/CpuInventory.h"
#include "startd/CpuFiles.h"

namespace {
constexpr const char *kCoresLabel = "int StartdLinuxPCoreManager::findNumCores()";
constexpr const char *kCpusLabel = "int StartdLinuxPCoreManager::findNumCpus()";
constexpr const char *kStateLabel = "SmtStateType StartdLinuxPCoreManager::findSmtState()";
constexpr const char *kSetLabel = "int StartdLinuxPCoreManager::setSmtState(char, SmtStateType)";
constexpr const char *kCoreLabel = "virtual int StartdLinuxPCore::evaluate()";

std::string onlineDir(int cpu) { return CpuFiles::cpuDir() + "/cpu" + std::to_string(cpu); }

// Whether the thread's online file says '1'; a thread whose file cannot
// be read is not counted.
bool threadOnline(int cpu, const char *label) {
    const std::string path = onlineDir(cpu) + "/online";
    char byte = 0;
    int err = 0;
    switch (CpuFiles::firstByte(path, byte, err)) {
        case CpuFiles::OK: break;
        case CpuFiles::NO_OPEN:
            dprintfx(D::ALWAYS, "%s:Cannot open file %s. errno=%d.", label, path.c_str(), err);
            return false;
        case CpuFiles::NO_READ:
            dprintfx(D::ALWAYS, "%s:Cannot read file %s. errno=%d.", label, path.c_str(), err);
            return false;
    }
    const bool on = byte == '1';
    dprintfx(D::GENERAL, on ? "%s:The cpu %d is ON line.\n" : "%s:The cpu %d is off line.\n",
             label, cpu);
    return on;
}
}  // namespace

int StartdLinuxPCoreManager::findNumCores() {
    const std::string dir = CpuFiles::roots().deviceTree + "/cpus";
    std::vector<std::string> names;
    int err = 0;
    if (!CpuFiles::listDir(dir, names, err)) {
        dprintfx(err == ENOENT ? D::GENERAL : D::ALWAYS, "%s:Cannot open file %s. errno = %d.\n",
                 kCoresLabel, dir.c_str(), err);
        return 0;
    }
    int cores = 0;
    for (const std::string &name : names) cores += name.find("PowerPC") != std::string::npos;
    return cores;
}

int StartdLinuxPCoreManager::findNumCpus() {
    counted_.clearAll();
    const std::string dir = CpuFiles::cpuDir();
    std::vector<std::string> names;
    int err = 0;
    if (!CpuFiles::listDir(dir, names, err)) {
        dprintfx(D::ALWAYS, "%s:Cannot open file %s. errno = %d.\n", kCpusLabel, dir.c_str(), err);
        return 0;
    }
    int cpus = 0;
    for (const std::string &name : names) {
        if (name.find("cpu") == std::string::npos) continue;
        const std::string path = dir + "/" + name + "/physical_id";
        std::string line;
        int number = -1;
        switch (CpuFiles::firstLine(path, line, err)) {
            case CpuFiles::NO_OPEN:
                dprintfx(err == ENOENT ? D::GENERAL : D::ALWAYS,
                         "%s:Cannot open file %s. errno=%d.\n", kCpusLabel, path.c_str(), err);
                continue;
            case CpuFiles::NO_READ:
                dprintfx(D::ALWAYS, "%s:Cannot read file %s.\n", kCpusLabel, path.c_str());
                continue;
            case CpuFiles::OK:
                if (!CpuFiles::parseDecimal(line, number)) {
                    dprintfx(D::ALWAYS, "%s:Cannot read file %s.\n", kCpusLabel, path.c_str());
                    continue;
                }
                break;
        }
        dprintfx(D::GENERAL, "The CPU Id is %d\n", number);
        if (number >= 0 && counted_.set(number)) ++cpus;
    }
    return cpus;
}

SmtStateType StartdLinuxPCoreManager::findSmtState() {
    CpuFiles::AsRoot root;
    const int cores = findNumCores();
    const int cpus = findNumCpus();
    if (cpus < 1 || cores < 1 || cpus == cores) return SMT_NOT_SUPPORTED;
    const int threads = cpus / cores;
    SmtStateType state = SMT_ON;
    for (int c = 0; c < cores; ++c) {
        int online = 0;
        for (int i = 0; i < threads; ++i) online += threadOnline(c * threads + i, kStateLabel);
        if (online == 1) state = SMT_OFF;
        else if (online > 1 && online < threads) state = SMT_PARTIAL;
    }
    return state;
}

int StartdLinuxPCoreManager::setSmtState(char value, SmtStateType state) {
    CpuFiles::AsRoot root;
    const int cores = findNumCores();
    const int cpus = findNumCpus();
    if (cpus < 1 || cores < 1 || cpus == cores) return 1;
    const int threads = cpus / cores;
    const int limit = state == SMT_PARTIAL ? threads / 2 : threads;
    int answer = 1;
    for (int c = 0; c < cores; ++c) {
        for (int i = 1; i < threads; ++i) {
            const int cpu = c * threads + i;
            // Only a CPU the count found is switched (numbering may have gaps).
            if (!counted_.test(cpu)) continue;
            const char byte = i < limit ? value : '0';
            const std::string path = onlineDir(cpu) + "/online";
            int err = 0;
            switch (CpuFiles::writeByte(path, byte, err)) {
                case CpuFiles::NO_OPEN:
                    dprintfx(D::ALWAYS, "%s:Cannot open file %s. errno=%d.\n", kSetLabel,
                             path.c_str(), err);
                    answer = 0;
                    break;
                case CpuFiles::NO_READ:
                    dprintfx(D::ALWAYS, "%s:Cannot write file %s. errno=%d.\n", kSetLabel,
                             path.c_str(), err);
                    break;
                case CpuFiles::OK:
                    dprintfx(D::GENERAL, "%s:The cpu %d state is changes to %s.\n", kSetLabel, cpu,
                             byte == '1' ? "ON" : "OFF");
                    break;
            }
        }
    }
    return answer;
}

int StartdLinuxPCoreManager::addPCore(int id, int threadsPerCore) {
    for (auto &core : cores())
        if (core->id() == id) {
            core->present = true;
            return 0;
        }
    std::unique_ptr<ZqPCore> core(ZqPCore::allocate(id, threadsPerCore));
    core->present = true;
    cores().push_back(std::move(core));
    return 1;
}

int StartdLinuxPCoreManager::evaluate(CpuInventory &inventory) {
    for (auto &core : cores()) core->present = false;
    int changed = 0;
    {
        CpuFiles::AsRoot root;
        const int cores = findNumCores();
        const int cpus = findNumCpus();
        if (cores > 0 && cpus > 0)
            for (int c = 0; c < cores; ++c) changed |= addPCore(c, cpus / cores);
    }
    auto &list = cores();
    for (auto &core : list)
        if (core->present) changed |= core->evaluate(inventory);
    for (auto it = list.begin(); it != list.end();) {
        if ((*it)->present) {
            ++it;
            continue;
        }
        it = list.erase(it);
        changed = 1;
    }
    return changed;
}

int StartdLinuxPCore::evaluate(CpuInventory &inventory) {
    BitArray online;
    {
        CpuFiles::AsRoot root;
        for (int i = 0; i < threadsPerCore; ++i) {
            const int cpu = threadsPerCore * id() + i;
            if (threadOnline(cpu, kCoreLabel)) online.set(cpu);
        }
    }
    dprintfx(D::JOBFLOW, "AFNT : pcore %d cpus %s\n", id(), online.text().c_str());
    online.intersect(inventory.cpuManager().availCpusBArray());
    if (online == cpus) return 0;
    cpus = online;
    return 1;
}
