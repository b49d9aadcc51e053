// The daemon's CPU inventory and affinity set-up: the factories of the
// inventory's managers, the affinity table, and the roots its files are
// read under.
#include "runtime/config/KeywordList.h"
#include "runtime/config/ZqCluster.h"
#include "startd/CpuFiles.h"
#include "startd/Startd.h"
#include "startd/StartdLinuxCpuManager.h"
#include "startd/StartdLinuxMcm.h"
#include "startd/StartdLinuxPCore.h"

// The null check on the cluster makes the mode None until a configuration has been read, so asking
// early pins nothing.
StartdLinuxCpuAffinity::Mode Startd::configuredCpuAffinity() {
    ZqCluster *c = cluster();
    switch (c ? c->cpuAffinity() : ZqCluster::CpuAffinity::None) {
        case ZqCluster::CpuAffinity::Physical: return StartdLinuxCpuAffinity::Mode::Physical;
        case ZqCluster::CpuAffinity::Logical: return StartdLinuxCpuAffinity::Mode::Logical;
        case ZqCluster::CpuAffinity::None: break;
    }
    return StartdLinuxCpuAffinity::Mode::None;
}

// The managers and the two object types each get a Linux factory here.
void Startd::registerCpuInventory() {
    CpuManager::registerAlloc(&StartdLinuxCpuManager::allocCpuMgr);
    McmManager::registerAlloc(&StartdLinuxMcmManager::allocMcmMgr);
    PCoreManager::registerAlloc(&StartdLinuxPCoreManager::allocPCoreMgr);
    // The table is given the function, not its present answer, so a changed CPU_AFFINITY is seen
    // the next time the table asks for its mode.
    cpuAffinity_ = std::make_unique<StartdLinuxCpuAffinity>(&Startd::configuredCpuAffinity);
    ZqMcm::registerAlloc(&StartdLinuxMcm::allocMcm);
    ZqPCore::registerAlloc(&StartdLinuxPCore::allocPCore);
}

void Startd::readCpuRoots() {
    ZqCluster *c = cluster();
    // Starts from the defaults of Roots; a keyword that is empty, or a missing cluster, leaves its
    // default in place. Because setRoots gets the whole pair, a root removed from the
    // configuration falls back at the next read.
    CpuFiles::Roots roots;
    if (c && !c->stringValue(Kw::SYS_ROOT).empty())
        roots.sys = c->stringValue(Kw::SYS_ROOT).c_str();
    if (c && !c->stringValue(Kw::DEVICE_TREE_ROOT).empty())
        roots.deviceTree = c->stringValue(Kw::DEVICE_TREE_ROOT).c_str();
    CpuFiles::setRoots(roots);
}

bool Startd::cpuAffinityOn() { return configuredCpuAffinity() != StartdLinuxCpuAffinity::Mode::None; }
