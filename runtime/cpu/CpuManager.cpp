/*
 * Makes CPU managers through the registered function, or as plain CpuManager objects while none is
 * registered.
 */
#include "runtime/cpu/CpuManager.h"

#include <atomic>

namespace {
std::atomic<CpuManager::AllocFcn> allocFcn{nullptr};
}

void CpuManager::registerAlloc(AllocFcn fcn) { allocFcn = fcn; }

CpuManager *CpuManager::allocate() {
    AllocFcn fcn = allocFcn;
    return fcn ? fcn() : new CpuManager;
}
