/*
 * Keeps the list of MCMs in step with the system's node directories and works out which CPUs
 * belong to each. The manager's evaluation marks all MCMs stale, freshens or adds one per node
 * directory, lets each fresh one evaluate itself, and erases the rest. An MCM's evaluation maps
 * the cpu entries of its node to the snapshot of the CPU evaluation, which therefore has to come
 * first. Nodes with memory keep the CPUs that are on offer, while nodes without it remove theirs
 * from the offer and record them as withheld for the next round. Separately, a network device can
 * be traced through the device tree to an MCM id.
 */
#include "startd/StartdLinuxMcm.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/base/Log.h"
#include "runtime/cpu/CpuInventory.h"
#include "startd/CpuFiles.h"
#include "startd/StartdLinuxCpuManager.h"

namespace {
constexpr const char *kManagerLabel = "virtual int StartdLinuxMcmManager::evaluate()";
constexpr const char *kMcmLabel = "virtual int StartdLinuxMcm::evaluate()";
constexpr const char *kDeviceLabel =
    "virtual int StartdLinuxMcmManager::getDeviceMcmId(const char*) const";

// The first run of digits after "MemTotal" in a node's meminfo; 0 without.
int64_t memTotal(const std::string &path) {
    // The "e" in the mode closes the descriptor on exec, so a process started meanwhile does not
    // inherit it.
    FILE *f = std::fopen(path.c_str(), "re");
    if (!f) {
        dprintfx(D::ALWAYS, "%s:Cannot open file %s. errno=%d.\n", kMcmLabel, path.c_str(), errno);
        return 0;
    }
    char line[512];
    // At most 18 digits are added up, which keeps the total below 10^18 and within int64_t. A line
    // "Node 0 MemTotal: 16384 kB" gives 16384; the node number is passed over because the scan
    // starts after the word.
    int64_t total = 0;
    while (std::fgets(line, sizeof line, f)) {
        const char *at = std::strstr(line, "MemTotal");
        if (!at) continue;
        at += std::strlen("MemTotal");
        while (*at && !std::isdigit(static_cast<unsigned char>(*at))) ++at;
        // A figure no machine has is no figure.
        for (int digits = 0; std::isdigit(static_cast<unsigned char>(*at)) && digits < 18;
             ++at, ++digits)
            total = total * 10 + (*at - '0');
        break;
    }
    std::fclose(f);
    return total;
}
}  // namespace

// The list is sorted by id, so the search stops either at the MCM itself or at the place where it
// has to go. With ids 0 and 2 present, id 1 is inserted before 2. The answer is 1 only for an
// insertion.
int StartdLinuxMcmManager::addMCM(int physicalId, int mcmId) {
    auto &list = mcms();
    auto at = list.begin();
    for (; at != list.end() && (*at)->id() < mcmId; ++at) {
    }
    if (at != list.end() && (*at)->id() == mcmId) {
        (*at)->fresh = true;
        (*at)->physicalId = physicalId;
        return 0;
    }
    std::unique_ptr<ZqMcm> mcm(ZqMcm::allocate(mcmId));
    mcm->fresh = true;
    mcm->physicalId = physicalId;
    list.insert(at, std::move(mcm));
    return 1;
}

int StartdLinuxMcmManager::evaluate(CpuInventory &inventory) {
    for (auto &m : mcms()) m->fresh = false;
    // Each node without memory enters its CPUs again below, so a node that has gained memory no
    // longer holds any back. The CPU evaluation of this round has already used the old set; the
    // freed CPUs are offered from its next run on.
    inventory.cpuManager().withheld.clearAll();
    int changed = 0;
    {
        CpuFiles::AsRoot root;
        const std::string dir = CpuFiles::nodeDir();
        std::vector<std::string> names;
        int err = 0;
        if (!CpuFiles::listDir(dir, names, err))
            dprintfx(D::ALWAYS, "%s:Cannot open file %s. errno = %d.\n", kManagerLabel,
                     dir.c_str(), err);
        // In node order: the order a directory lists its entries in is no
        // order, and an MCM id must stay with its node.
        std::vector<int> nodes;
        // Only names with a node number count. The numbers may have gaps: node0 and node8 become
        // MCM ids 0 and 1 with physicalId 0 and 8. Sorting numbers rather than names puts node2
        // before node10. If no node is found, no MCM is freshened and the sweep below empties the
        // list.
        for (const std::string &name : names) {
            int node = -1;
            if (CpuFiles::numberAfter(name, "node", node) && node >= 0) nodes.push_back(node);
        }
        std::sort(nodes.begin(), nodes.end());
        int ordinal = 0;
        for (int node : nodes) changed |= addMCM(node, ordinal++);
    }
    auto &list = mcms();
    for (auto &m : list)
        if (m->fresh) changed |= m->evaluate(inventory);
    // erase answers the iterator after the removed MCM, so the loop advances by itself only past
    // one that stays.
    for (auto it = list.begin(); it != list.end();) {
        if ((*it)->fresh) {
            ++it;
            continue;
        }
        it = list.erase(it);
        changed = 1;
    }
    return changed;
}

int StartdLinuxMcm::evaluate(CpuInventory &inventory) {
    const std::string dir = CpuFiles::nodeDir() + "/node" + std::to_string(physicalId);
    dprintfx(D::ALWAYS, "The MCM dir name %s.\n", dir.c_str());
    CpuFiles::AsRoot root;
    BitArray found;
    std::vector<std::string> names;
    int err = 0;
    // Stays 0 when the directory cannot be listed or meminfo gives no figure; the node is then
    // handled as one without memory.
    int64_t memory = 0;
    if (!CpuFiles::listDir(dir, names, err))
        dprintfx(D::ALWAYS, "%s:Cannot open file %s. errno = %d.\n", kMcmLabel, dir.c_str(), err);
    else
        memory = memTotal(dir + "/meminfo");
    // The node's CPUs are the CPU directory's, as this round read them.
    const auto snapshot = StartdLinuxCpuManager::snapshotOf(inventory);
    for (const std::string &name : names) {
        int digits = -1;
        // Passes over entries such as cpulist and cpumap, which start with "cpu" but carry no
        // number.
        if (name.rfind("cpu", 0) != 0 || !CpuFiles::numberAfter(name, "cpu", digits)) continue;
        // The number in the name only finds the entry. The CPU number put into the set is the one
        // from its physical_id where that can be read, and the two may differ.
        const CpuFiles::CpuEntry *entry = snapshot->byNumber(digits);
        if (!entry) continue;
        int number = -1;
        bool known = false;
        switch (entry->id) {
            case CpuFiles::OK:
                known = CpuFiles::parseDecimal(entry->idLine, number);
                if (!known)
                    dprintfx(D::ALWAYS, "%s:Cannot read file %s/%s/physical_id.\n", kMcmLabel,
                             dir.c_str(), name.c_str());
                break;
            case CpuFiles::NO_READ:
                dprintfx(D::ALWAYS, "%s:Cannot read file %s/%s/physical_id.\n", kMcmLabel,
                         dir.c_str(), name.c_str());
                break;
            case CpuFiles::NO_OPEN:
                if (inventory.smtState == SMT_NOT_SUPPORTED) {
                    number = digits;
                    known = true;
                    if (logWants(D::GENERAL))
                        dprintfx(D::GENERAL, "%s:The CPU Id is %d (Got from %s/%s)\n", kMcmLabel,
                                 number, dir.c_str(), name.c_str());
                } else {
                    dprintfx(D::ALWAYS, "%s:Cannot open file %s/%s/physical_id. errno=%d.\n",
                             kMcmLabel, dir.c_str(), name.c_str(), entry->idErr);
                }
                break;
        }
        // The online state is asked for last, once the number is known to be valid.
        if (!known || number < 0 || !CpuFiles::cpuOnline(*entry, kMcmLabel, number)) continue;
        found.set(number);
    }
    if (logWants(D::JOBFLOW))
        dprintfx(D::JOBFLOW, "AFNT : mcm %d cpus %s\n", id(), found.text().c_str());
    CpuManager &manager = inventory.cpuManager();
    if (memory > 0) {
        // Cutting with the offered set applies the CPU limit to the node as well: found CPUs 4 to
        // 7 with only 0 to 5 on offer leave 4 and 5.
        found.intersect(manager.availCpusBArray());
        if (found == cpus) return 0;
        cpus = found;
        return 1;
    }
    // A node without memory takes its CPUs out of what the machine offers.
    BitArray offered = manager.availCpusBArray();
    offered.subtract(found);
    manager.availCpusBArray(offered);
    // Recorded so that the next CPU evaluation leaves these CPUs out by itself. Otherwise it would
    // offer them again and report a change, and this node would take them out again, round after
    // round.
    for (int cpu : found.bits()) manager.withheld.set(cpu);
    return 0;
}

// Follows the device's devspec line to its device-tree node and takes the id from the
// associativity cells there. Each step that fails answers -1.
int StartdLinuxMcmManager::getDeviceMcmId(const char *device) const {
    // A device name is one path component.
    if (!device || !*device || std::strchr(device, '/') || std::strcmp(device, "..") == 0)
        return -1;
    CpuFiles::AsRoot root;
    const CpuFiles::Roots roots = CpuFiles::roots();
    const std::string specPath = roots.sys + "/class/net/" + device + "/device/devspec";
    std::string line;
    int err = 0;
    switch (CpuFiles::firstLine(specPath, line, err)) {
        case CpuFiles::OK: break;
        case CpuFiles::NO_OPEN:
            dprintfx(D::ALWAYS, "%s: Cannot open file %s. errno = %d .\n", kDeviceLabel,
                     specPath.c_str(), err);
            return -1;
        case CpuFiles::NO_READ:
            dprintfx(D::ALWAYS, "%s: Cannot read file %s. errno = %d .\n", kDeviceLabel,
                     specPath.c_str(), err);
            return -1;
    }
    std::string treePath;
    // Drops the line's white space, which would otherwise become part of the path.
    for (char c : line)
        if (!std::isspace(static_cast<unsigned char>(c))) treePath += c;
    // The device-tree path stays inside the device tree.
    if (treePath.find("..") != std::string::npos) return -1;
    const std::string cellsPath = roots.deviceTree + "/" + treePath + "/kvo,associativity";
    FILE *f = std::fopen(cellsPath.c_str(), "re");
    if (!f) {
        dprintfx(D::ALWAYS, "%s: Cannot open file %s. errno = %d .\n", kDeviceLabel,
                 cellsPath.c_str(), errno);
        return -1;
    }
    int32_t cells[16] = {};
    const size_t read = std::fread(cells, sizeof cells[0], 16, f);
    // The stream's error state has to be asked for before fclose, after which f may not be used.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed || read == 0) {
        dprintfx(D::ALWAYS, "%s: Cannot read file %s. errno = %d .\n", kDeviceLabel,
                 cellsPath.c_str(), errno);
        return -1;
    }
    const int count = cells[0];
    dprintfx(D::JOBFLOW, "The associativity_vector[%d] is %d.\n", 0, count);
    // The first cell tells how many follow, but the loop also stops at the cells really read, so a
    // large count cannot lead past the array.
    for (int i = 1; i <= count && static_cast<size_t>(i) < read; ++i)
        dprintfx(D::JOBFLOW, "The associativity_vector[%d] is %d.\n", i, cells[i]);
    // The fourth cell is used only if the count covers it and it was read: cells 4, 0, 0, 2, 5
    // give 2, while a count of 2 gives -1.
    if (count > 2 && read > 3) return cells[3];
    dprintfx(D::ALWAYS, "The MCM id is not found in associativity_vector (%s).\n",
             cellsPath.c_str());
    return -1;
}
