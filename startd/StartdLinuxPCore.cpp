/*
 * Models the processor cores, works out the machine's SMT state and switches threads on or off.
 * Cores are counted in the device tree and CPUs in the CPU directory; their quotient is the
 * threads per core, and thread i of core c is taken to be CPU c * threads + i throughout. The
 * manager's evaluation leaves its snapshot and core count behind for the next query of the SMT
 * state, which uses them up, while a switch discards them. A core's own CPU set is cut with the
 * CPUs on offer, so the CPU evaluation has to run before it.
 */
#include "startd/StartdLinuxPCore.h"

#include <cerrno>
#include <string>
#include <vector>

#include "runtime/base/Log.h"
#include "runtime/cpu/CpuInventory.h"
#include "startd/StartdLinuxCpuManager.h"

namespace {
constexpr const char *kCoresLabel = "int StartdLinuxPCoreManager::findNumCores()";
constexpr const char *kCpusLabel = "int StartdLinuxPCoreManager::findNumCpus()";
constexpr const char *kStateLabel = "SmtStateType StartdLinuxPCoreManager::findSmtState()";
constexpr const char *kSetLabel = "int StartdLinuxPCoreManager::setSmtState(char, SmtStateType)";
constexpr const char *kCoreLabel = "virtual int StartdLinuxPCore::evaluate()";

std::string onlineDir(int cpu) { return CpuFiles::cpuDir() + "/cpu" + std::to_string(cpu); }

// Whether the thread is online as the files were read; a thread without a
// directory is not counted.
bool threadOnline(const CpuFiles::CpuSnapshot &cpus, int cpu, const char *label) {
    const CpuFiles::CpuEntry *entry = cpus.byNumber(cpu);
    if (!entry) {
        // No call failed here, so errno would be a leftover of something else; ENOENT is logged
        // for the missing directory.
        dprintfx(D::ALWAYS, "%s:Cannot open file %s/online. errno=%d.", label,
                 onlineDir(cpu).c_str(), ENOENT);
        return false;
    }
    return CpuFiles::cpuOnline(*entry, label, cpu);
}
}  // namespace

// Counts the entries whose name contains "PowerPC". A directory that cannot be listed gives 0,
// which the callers treat as a machine without known cores. It takes no AsRoot itself; its callers
// here hold one.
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
    CpuFiles::AsRoot root;
    return countCpus(CpuFiles::readCpuDir());
}

// Counts the CPUs with a readable physical_id and leaves their numbers in counted_, which
// setSmtState relies on. Whether a CPU is online is deliberately not asked: with SMT off on 2
// cores of 4 threads, counting online CPUs only would give 2 instead of 8, and the machine would
// seem to have no SMT.
int StartdLinuxPCoreManager::countCpus(const CpuFiles::CpuSnapshot &cpus) {
    counted_.clearAll();
    if (!cpus.listed) {
        dprintfx(D::ALWAYS, "%s:Cannot open file %s. errno = %d.\n", kCpusLabel,
                 CpuFiles::cpuDir().c_str(), cpus.listErr);
        return 0;
    }
    int count = 0;
    for (const CpuFiles::CpuEntry &entry : cpus.entries) {
        int number = -1;
        switch (entry.id) {
            case CpuFiles::NO_OPEN:
                if (entry.idErr != ENOENT || logWants(D::GENERAL))
                    dprintfx(entry.idErr == ENOENT ? D::GENERAL : D::ALWAYS,
                             "%s:Cannot open file %s/%s/physical_id. errno=%d.\n", kCpusLabel,
                             CpuFiles::cpuDir().c_str(), entry.name.c_str(), entry.idErr);
                // Goes on to the next entry, whereas the break of a good entry leads to the count
                // below the switch.
                continue;
            case CpuFiles::NO_READ:
                dprintfx(D::ALWAYS, "%s:Cannot read file %s/%s/physical_id.\n", kCpusLabel,
                         CpuFiles::cpuDir().c_str(), entry.name.c_str());
                continue;
            case CpuFiles::OK:
                if (!CpuFiles::parseDecimal(entry.idLine, number)) {
                    dprintfx(D::ALWAYS, "%s:Cannot read file %s/%s/physical_id.\n", kCpusLabel,
                             CpuFiles::cpuDir().c_str(), entry.name.c_str());
                    continue;
                }
                break;
        }
        dprintfx(D::GENERAL, "The CPU Id is %d\n", number);
        if (number >= 0 && counted_.set(number)) ++count;
    }
    return count;
}

// Takes the snapshot of the last evaluation out of the manager, so it answers one query only;
// another query without an evaluation in between reads the files again. The stored core count is
// valid only together with that snapshot.
SmtStateType StartdLinuxPCoreManager::findSmtState() {
    std::shared_ptr<const CpuFiles::CpuSnapshot> cpus = std::move(evaluated_);
    evaluated_.reset();
    int cores = evaluatedCores_;
    if (!cpus) {
        CpuFiles::AsRoot root;
        cores = findNumCores();
        cpus = std::make_shared<const CpuFiles::CpuSnapshot>(CpuFiles::readCpuDir());
    }
    return smtStateOf(*cpus, cores);
}

SmtStateType StartdLinuxPCoreManager::smtStateOf(const CpuFiles::CpuSnapshot &snapshot,
                                                 int cores) {
    const int cpus = countCpus(snapshot);
    // As many CPUs as cores means one thread each, so there is nothing to switch. The test for
    // cores also guards the division below.
    if (cpus < 1 || cores < 1 || cpus == cores) return SMT_NOT_SUPPORTED;
    const int threads = cpus / cores;
    SmtStateType state = SMT_ON;
    for (int c = 0; c < cores; ++c) {
        int online = 0;
        for (int i = 0; i < threads; ++i)
            online += threadOnline(snapshot, c * threads + i, kStateLabel);
        // With 8 CPUs on 2 cores there are 4 threads per core: 4 online keep the state on, 1 makes
        // it off, and 2 or 3 make it partial. A core with none online leaves the state as it is.
        if (online == 1) state = SMT_OFF;
        else if (online > 1 && online < threads) state = SMT_PARTIAL;
    }
    return state;
}

int StartdLinuxPCoreManager::setSmtState(char value, SmtStateType state) {
    CpuFiles::AsRoot root;
    // What an evaluation read is no longer so.
    evaluated_.reset();
    // The CPU count also refills counted_, so it has to come before the loop that tests it.
    const int cores = findNumCores();
    const int cpus = findNumCpus();
    if (cpus < 1 || cores < 1 || cpus == cores) return 1;
    const int threads = cpus / cores;
    // For the partial state only the lower half of each core's threads gets the value and the
    // upper half gets '0'. With 4 threads and value '1', thread 1 is switched on and threads 2 and
    // 3 off. In other states all threads of the loop get the value.
    const int limit = state == SMT_PARTIAL ? threads / 2 : threads;
    int answer = 1;
    for (int c = 0; c < cores; ++c) {
        // Starts at 1, so the first thread of a core is never written and a switch to '0' leaves
        // it as it was.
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

// Marks all cores absent, marks or adds those counted now, evaluates them and erases the others.
// The answer is nonzero if a core came, went or changed its CPUs.
int StartdLinuxPCoreManager::evaluate(CpuInventory &inventory) {
    for (auto &core : cores()) core->present = false;
    int changed = 0;
    evaluated_ = StartdLinuxCpuManager::snapshotOf(inventory);
    {
        CpuFiles::AsRoot root;
        evaluatedCores_ = findNumCores();
    }
    const int cpus = countCpus(*evaluated_);
    // Without cores or CPUs there is no quotient to work with; no core is marked and the loop at
    // the end erases them all. With 16 CPUs on 4 cores, ids 0 to 3 are added with 4 threads each.
    if (evaluatedCores_ > 0 && cpus > 0)
        for (int c = 0; c < evaluatedCores_; ++c) changed |= addPCore(c, cpus / evaluatedCores_);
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
    const auto snapshot = StartdLinuxCpuManager::snapshotOf(inventory);
    BitArray online;
    for (int i = 0; i < threadsPerCore; ++i) {
        // With 4 threads per core, core 2 covers CPUs 8 to 11.
        const int cpu = threadsPerCore * id() + i;
        if (threadOnline(*snapshot, cpu, kCoreLabel)) online.set(cpu);
    }
    if (logWants(D::JOBFLOW))
        dprintfx(D::JOBFLOW, "AFNT : pcore %d cpus %s\n", id(), online.text().c_str());
    // Done after the log line, which therefore shows all online threads, including those the CPU
    // limit or a node without memory keeps back.
    online.intersect(inventory.cpuManager().availCpusBArray());
    if (online == cpus) return 0;
    cpus = online;
    return 1;
}
