// The region manager's heartbeat work: real UDP heartbeats from a load
// generator of many loopback source addresses, received and applied to the
// adapter status path by the daemon's own intake (counter "applied_per_s");
// one status timer pass over 10,000 watched interfaces; and the memory the
// path takes per watched interface (counter "bytes_per_interface").
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "regmgr/AdapterStatusTree.h"
#include "regmgr/HeartbeatIntake.h"

namespace {
// 127.1.x.y: every one a loopback address.
std::string sourceAddress(int i) {
    return "127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
}

// Watches the given number of interfaces, two to a machine: indexes 0 and 1 become en0 and en1 of
// m0, index 2 becomes en0 of m1. The address is the one sourceAddress gives for the same index,
// which is how the heartbeats below find their interface again.
void fill(AdapterStatusTree &tree, int interfaces, int64_t now) {
    for (int i = 0; i < interfaces; ++i)
        tree.add({"m" + std::to_string(i / 2), "en" + std::to_string(i % 2), sourceAddress(i),
                  "255.255.0.0"},
                 now);
}

// Resident memory of this process, from the second field of statm, which counts pages. The result
// moves in whole pages, so it suits only differences spread over many interfaces.
long residentBytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

void BM_StatusTimerPass(benchmark::State &state) {
    AdapterStatusTree tree;
    const int64_t now = time(nullptr);
    fill(tree, static_cast<int>(state.range(0)), now);
    std::string machine;
    bool up = false;
    // One beat for each interface before the timing, so the pass goes over interfaces that have
    // all been heard from.
    for (int i = 0; i < state.range(0); ++i) tree.heartbeat(sourceAddress(i), now, machine, up);
    for (auto _ : state) {
        // The check time is one second after the beats and stays the same in each iteration, as
        // the clock is read only once.
        AdapterStatusTree::Pass pass = tree.check(now + 1, 30, 2);
        benchmark::DoNotOptimize(pass);
    }
}
BENCHMARK(BM_StatusTimerPass)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_PathMemoryPerInterface(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const long before = residentBytes();
        // Made after the first reading, so the tree object itself is counted along with its
        // entries. The second reading must come before the delete.
        auto *tree = new AdapterStatusTree;
        fill(*tree, n, time(nullptr));
        const long after = residentBytes();
        state.counters["bytes_per_interface"] = static_cast<double>(after - before) / n;
        delete tree;
    }
}
// One iteration only: memory freed by a first tree could stay resident and be used again by a
// second, whose difference would then come out too small.
BENCHMARK(BM_PathMemoryPerInterface)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Three threads share the work: this one sends, the receiver moves datagrams from the socket into
// the intake, and the applier takes them out in batches and applies them to the tree. The applied
// count is what tells the sender's side when the run is over.
void BM_HeartbeatsReceivedAndApplied(benchmark::State &state) {
    const int interfaces = 2000;
    const int beatsEach = 100;
    const int total = interfaces * beatsEach;
    AdapterStatusTree tree;
    fill(tree, interfaces, time(nullptr));
    int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int big = 16 << 20;
    setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    // No port is set, so the kernel picks a free one at the bind. getsockname writes it back into
    // the address, which is also the destination of the sends below.
    if (bind(rx, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 ||
        getsockname(rx, reinterpret_cast<sockaddr *>(&at), &len) != 0) {
        state.SkipWithError("no receive socket");
        return;
    }
    // Wakes the receiver at least every 200 ms to look at the stop flag. Without it the thread
    // would block in recvfrom once the senders are silent, and the join would hang.
    timeval tick{0, 200000};
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    std::vector<int> senders;
    for (int i = 0; i < interfaces; ++i) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, sourceAddress(i).c_str(), &from.sin_addr);
        // Each sender is bound to its own loopback address, since the source address is what the
        // receiver passes on to tell the interfaces apart.
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) {
            if (fd >= 0) close(fd);
            break;
        }
        senders.push_back(fd);
    }
    if (static_cast<int>(senders.size()) != interfaces) {
        for (int fd : senders) close(fd);
        close(rx);
        state.SkipWithError("not enough source sockets (raise the open-file limit)");
        return;
    }
    for (auto _ : state) {
        HeartbeatIntake intake;
        std::atomic<bool> stop{false};
        std::atomic<long> applied{0};
        std::thread receiver([&] {
            char buffer[HeartbeatIntake::kSignedBytes];
            while (!stop.load()) {
                sockaddr_in from{};
                socklen_t n = sizeof from;
                ssize_t got = recvfrom(rx, buffer, HeartbeatIntake::readSize(), 0,
                                       reinterpret_cast<sockaddr *>(&from), &n);
                // A receive timeout returns -1 and is passed over; the loop then looks at the stop
                // flag again.
                if (got >= 0) intake.accept(buffer, static_cast<size_t>(got), from, tree, time(nullptr));
            }
        });
        std::thread applier([&] {
            while (applied.load() < total && !stop.load()) {
                std::vector<HeartbeatIntake::Beat> beats = intake.take();
                if (beats.empty()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                HeartbeatIntake::apply(tree, beats);
                // Counted only after the batch is in the tree, so the total means applied beats
                // and not received ones.
                applied += static_cast<long>(beats.size());
            }
        });
        const auto start = std::chrono::steady_clock::now();
        // The rounds are the outer loop, so each interface beats once before one beats again. That
        // makes 2,000 x 100 = 200,000 datagrams.
        for (int round = 0; round < beatsEach; ++round)
            for (int fd : senders) {
                while (sendto(fd, HeartbeatIntake::kMarker, HeartbeatIntake::kMarkerLength, 0,
                              reinterpret_cast<sockaddr *>(&at), sizeof at) < 0)
                    std::this_thread::yield();
            }
        // Until the last beat is applied, or the rest was dropped on the way.
        long last = -1;
        // Ends early when 300 ms pass without a newly applied beat, because a lost datagram would
        // keep the total from being reached. The start value of -1 keeps the first look from being
        // taken for a standstill.
        while (applied.load() < total && applied.load() != last) {
            last = applied.load();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        // Taken before the joins, so the receiver's last timeout is not part of the rate.
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Must come before the joins: the receiver ends on this flag alone, and so does the
        // applier when beats were dropped.
        stop = true;
        receiver.join();
        applier.join();
        state.counters["applied_per_s"] = static_cast<double>(applied.load()) / seconds;
        state.counters["dropped"] = static_cast<double>(total - applied.load());
    }
    for (int fd : senders) close(fd);
    close(rx);
}
BENCHMARK(BM_HeartbeatsReceivedAndApplied)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}  // namespace

BENCHMARK_MAIN();
