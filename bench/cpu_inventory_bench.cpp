// The CPU inventory and the CPU-affinity table of the execution daemon: one
// machine evaluation of the inventory (available CPUs, NUMA nodes, cores,
// SMT state) read from a fixture tree of 256 CPUs (4 nodes, 128 cores of 2
// threads); and one step's reserve, pin of a real process and release in
// the LOGICAL mode.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "startd/StartdLinuxCpuAffinity.h"
#include "startd/StartdLinuxCpuManager.h"
#include "startd/StartdLinuxMcm.h"
#include "startd/StartdLinuxPCore.h"
#include "startd/StartdMachine.h"
#include "startd/test/CpuFixtureTree.h"

namespace {
void BM_InventoryOf256Cpus(benchmark::State &state) {
    CpuManager::registerAlloc(&StartdLinuxCpuManager::allocCpuMgr);
    McmManager::registerAlloc(&StartdLinuxMcmManager::allocMcmMgr);
    PCoreManager::registerAlloc(&StartdLinuxPCoreManager::allocPCoreMgr);
    ZqMcm::registerAlloc(&StartdLinuxMcm::allocMcm);
    ZqPCore::registerAlloc(&StartdLinuxPCore::allocPCore);
    // In memory, as /sys is.
    CpuFixtureTree tree(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    tree.cpus(0, 255);
    // As the kernel lists them beside the CPU directories.
    tree.write(tree.cpuDir() + "/online", "0-255\n");
    tree.cores(128);
    for (int n = 0; n < 4; ++n) tree.node(n, 1 << 20, n * 64, n * 64 + 63);
    StartdMachine machine("bench");
    machine.initSmtState();
    for (auto _ : state) {
        machine.lock("bench");
        machine.evaluateCpuInventory();
        machine.unlock("bench");
    }
    if (machine.cpuInventory().cpuManager().availCpusBArray().count() != 256)
        state.SkipWithError("the fixture's CPUs were not all found");
}
BENCHMARK(BM_InventoryOf256Cpus)->Unit(benchmark::kMicrosecond);

void BM_ReservePinRelease(benchmark::State &state) {
    const pid_t starter = fork();
    if (starter == 0) {
        pause();
        _exit(0);
    }
    StartdLinuxCpuAffinity table([] { return StartdLinuxCpuAffinity::Mode::Logical; });
    for (auto _ : state) {
        if (table.reserveCpu("bench.1.0") < 0) {
            state.SkipWithError("no CPU to reserve");
            break;
        }
        table.setAffinity("bench.1.0", starter);
        table.clearAffinity("UNSPEC", starter);
        table.clearAffinity("bench.1.0", starter);
    }
    kill(starter, SIGKILL);
    waitpid(starter, nullptr, 0);
}
BENCHMARK(BM_ReservePinRelease)->Unit(benchmark::kMicrosecond);
}  // namespace

BENCHMARK_MAIN();
