/*
 * Makes core managers and cores, each through its own registered function or else as the base
 * class.
 */
#include "runtime/cpu/PCoreManager.h"

#include <atomic>

namespace {
std::atomic<PCoreManager::AllocFcn> managerAlloc{nullptr};
std::atomic<ZqPCore::AllocFcn> coreAlloc{nullptr};
}  // namespace

void PCoreManager::registerAlloc(AllocFcn fcn) { managerAlloc = fcn; }

PCoreManager *PCoreManager::allocate() {
    AllocFcn fcn = managerAlloc;
    return fcn ? fcn() : new PCoreManager;
}

void ZqPCore::registerAlloc(AllocFcn fcn) { coreAlloc = fcn; }

ZqPCore *ZqPCore::allocate(int id, int threadsPerCore) {
    AllocFcn fcn = coreAlloc;
    // The base class keeps no thread count, so threadsPerCore reaches only a registered function.
    return fcn ? fcn(id, threadsPerCore) : new ZqPCore(id);
}
