/*
 * Makes node managers and nodes, each through its own registered function or else as the base
 * class.
 */
#include "runtime/cpu/McmManager.h"

#include <atomic>

namespace {
std::atomic<McmManager::AllocFcn> managerAlloc{nullptr};
std::atomic<ZqMcm::AllocFcn> mcmAlloc{nullptr};
}  // namespace

void McmManager::registerAlloc(AllocFcn fcn) { managerAlloc = fcn; }

McmManager *McmManager::allocate() {
    // Read once, so the test and the call use the same pointer.
    AllocFcn fcn = managerAlloc;
    return fcn ? fcn() : new McmManager;
}

void ZqMcm::registerAlloc(AllocFcn fcn) { mcmAlloc = fcn; }

ZqMcm *ZqMcm::allocate(int id) {
    AllocFcn fcn = mcmAlloc;
    return fcn ? fcn(id) : new ZqMcm(id);
}
