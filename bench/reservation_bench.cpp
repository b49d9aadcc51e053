// Reservations against the real job-queue daemon, the central manager
// speaking from its own address:
// - SyncReservations: SendAllReservations (131) with 10,000 reservations
//   each way (the daemon's sent, the manager's as replacements, all of them
//   durable in the reservation queue when the exchange ends).
// - RemoveReservation: RemoveReservationCmd (125) of one whole
//   reservation in a tree of 100,000, answered once its queue record is
//   gone for good; the median and the 99th percentile of 200 removals.
//
// Options before the benchmark library's own: --reservations=N (the
// exchange's count, default 10000) and --tree=N (default 100000).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/model/Reservation.h"
#include "testing/DispatchSite.h"
#include "testing/JobControlClient.h"
#include "testing/ReservationClient.h"

namespace {
using Clock = std::chrono::steady_clock;
// Both defaults are replaced by main before the benchmarks run.
int exchanged = 10000;
int treeSize = 100000;

standin::DispatchPrograms programs() { return {TARV_SCHEDD, CM_STANDIN, STARTD_STANDIN}; }

// Makes reservations cm.1.r to cm.count.r, numbered from 1. The caller owns them and must delete
// them. The update count is 0 for the first filling and 1 for the set that replaces it.
std::vector<Reservation *> reservations(int count, int updates) {
    std::vector<Reservation *> all;
    for (int i = 1; i <= count; ++i) {
        auto *r = new Reservation(string::format("cm.%d.r", i));
        r->number = i;
        r->updateCount = updates;
        r->owner = "bench";
        r->duration = 3600;
        r->machines = {string("node1"), string("node2")};
        all.push_back(r);
    }
    return all;
}

// Fills the daemon's tree with count reservations through one exchange.
bool fill(standin::DispatchSite &site, int count) {
    std::vector<Reservation *> theirs = reservations(count, 0);
    // The daemon's own reservations are ignored here; only the text the exchange ends with tells
    // whether it went through.
    const std::string end = standin::exchangeReservations(
        standin::kSiteCmAddress, site.site.streamPort(), [](Reservation &) {}, theirs,
        Element::allocate_int(0));
    for (Reservation *r : theirs) delete r;
    return end == "end -1";
}

// The site start and the filling stay outside the measured time, which covers the second exchange
// alone. Each iteration starts a site of its own.
void BM_SyncReservations(benchmark::State &state) {
    for (auto _ : state) {
        state.PauseTiming();
        standin::DispatchSite site(programs(), "0x1");
        if (!site.ok || !fill(site, exchanged)) {
            state.SkipWithError("the site did not start or was not filled");
            return;
        }
        // The same names as the filling used but with update count 1, so they meet reservations
        // the daemon already holds.
        std::vector<Reservation *> theirs = reservations(exchanged, 1);
        int seen = 0;
        state.ResumeTiming();
        const auto begin = Clock::now();
        const std::string end = standin::exchangeReservations(
            standin::kSiteCmAddress, site.site.streamPort(), [&seen](Reservation &) { ++seen; },
            theirs, Element::allocate_int(0));
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
        state.PauseTiming();
        for (Reservation *r : theirs) delete r;
        // Both directions are checked: the end text for the exchange as a whole, and the count for
        // what the daemon sent, which must be everything it was filled with.
        if (end != "end -1" || seen != exchanged) {
            state.SkipWithError("the exchange did not go whole");
            return;
        }
        state.counters["each_way"] = exchanged;
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SyncReservations)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

// Times 200 removals one after the other, each sent only after the one before was answered, so the
// figures are for a daemon with a single order at a time.
void BM_RemoveReservation(benchmark::State &state) {
    constexpr int kRemovals = 200;
    for (auto _ : state) {
        state.PauseTiming();
        standin::DispatchSite site(programs(), "0x1");
        if (!site.ok || !fill(site, treeSize)) {
            state.SkipWithError("the site did not start or was not filled");
            return;
        }
        std::vector<double> times;
        state.ResumeTiming();
        const auto begin = Clock::now();
        for (int i = 0; i < kRemovals; ++i) {
            std::vector<Element *> none;
            Element *canceled = Element::allocate_array(std::move(none));
            standin::ControlOrder order;
            order.number = 125;
            // Steps of 499 spread the removals over the tree without repeating a name: the first
            // is cm.1.r, the second cm.500.r and the last cm.99302.r. A tree given by --tree must
            // hold at least 99,302 reservations for all of them to exist.
            order.fields = {standin::textField("cm." + std::to_string(1 + i * 499) + ".r"),
                            standin::intField(0), standin::intField(0),
                            standin::elementField(canceled)};
            const auto sent = Clock::now();
            const std::vector<int> answer =
                standin::cmOrder(standin::kSiteCmAddress, site.site.streamPort(), order);
            times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
            // The order's last field points to this array, so it is released only after the answer
            // is in, and before the check that may leave the function.
            canceled->deallocate();
            if (answer != std::vector<int>{0}) {
                state.SkipWithError("a removal was not answered 0");
                return;
            }
        }
        // The mean of one removal, including the building of its order, which the single times
        // leave out.
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count() /
                               kRemovals);
        // The counters below pick by position and need the times in rising order. With 200 times
        // the median is at index 100, p90 at 180 and p99 at 198, the second longest.
        std::sort(times.begin(), times.end());
        state.counters["median_ms"] = times[times.size() / 2];
        state.counters["max_ms"] = times.back();
        state.counters["p90_ms"] = times[times.size() * 90 / 100];
        state.counters["p99_ms"] = times[times.size() * 99 / 100];
        state.counters["tree"] = treeSize;
    }
}
BENCHMARK(BM_RemoveReservation)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}  // namespace

// Takes out the two options of this program and passes the rest, the program name included, to the
// benchmark library. This has to happen before the benchmarks run, as they read the two counts.
int main(int argc, char **argv) {
    std::vector<char *> rest;
    for (int i = 0; i < argc; ++i) {
        // The lengths 15 and 7 are those of the prefixes with their equals sign, so the number
        // starts right behind: --tree=500 gives 500. Text that is not a number gives 0.
        if (std::strncmp(argv[i], "--reservations=", 15) == 0)
            exchanged = std::atoi(argv[i] + 15);
        else if (std::strncmp(argv[i], "--tree=", 7) == 0)
            treeSize = std::atoi(argv[i] + 7);
        else
            rest.push_back(argv[i]);
    }
    int count = static_cast<int>(rest.size());
    benchmark::Initialize(&count, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
