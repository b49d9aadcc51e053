// The job-queue daemon's step reports to the central manager, drained by
// the daemon's own queue and report transactions (JobStatus for a started
// step, CMCompletion for a completed one, in turn) to the central manager's
// stand-in, which records and acknowledges each:
// - ReportDrain: N reports queued while the queue is held, as while the
//   central manager is away; the memory the queue then holds (resident set
//   growth of this process, the whole queue), and the reports per second
//   once it is let go, until the stand-in has acknowledged every one.
//
// Options before the benchmark library's own: --reports=N (default 100000).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/net/Connection.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/process/ManagerSilence.h"
#include "schedd/LmDaemon.h"
#include "schedd/commands/StepReportOutbound.h"
#include "testing/SubmitStandinSite.h"

namespace {
using Clock = std::chrono::steady_clock;
constexpr int kStarted = 9;
constexpr int kCompleted = 10;
int reportCount = 100000;

// A report as the daemon makes it for step number n of a submitting host.
OutboundTransAction *report(int n) {
    const string id = string::format("node%03d.cluster.example.org.%d.0", n % 512, 100000 + n);
    const int64_t dispatched = 1700000000 + n;
    if (n % 2 == 0) return new JobStatusOutboundTransaction(kStarted, id, dispatched, 0);
    return new CMCompletionOutboundTransaction(kCompleted, id, dispatched, n % 256);
}

void BM_ReportDrain(benchmark::State &state) {
    for (auto _ : state) {
        state.PauseTiming();
        standin::SubmitSite site("cm-drain");
        site.configure();
        const std::string events = site.dir() + "/cm-events";
        standin::SiteProgram cm(CM_STANDIN,
                                {"cm_standin", standin::kSiteCmAddress,
                                 std::to_string(site.negotiatorPort()).c_str(),
                                 std::to_string(site.collectorPort()).c_str(), events.c_str()});
        if (!site.ready() || !standin::waitForLines(events, "ready")) {
            state.SkipWithError("the central manager's stand-in did not start");
            return;
        }
        auto *queue = new CMStreamQueue(std::make_shared<ManagerSilence>([](int) {}));
        queue->setTargetKind(ZQ_ROUTE_CM);
        queue->setQueueParameters("", site.negotiatorPort(), ZQ_SOCKET_STREAM);
        queue->setHost(standin::kSiteCmAddress);
        queue->drain();
        malloc_trim(0);
        const long before = standin::residentKb(getpid());
        for (int n = 0; n < reportCount; ++n) queue->enQueue(report(n));
        const long held = standin::residentKb(getpid()) - before;
        const int queued = queue->count();
        state.ResumeTiming();
        auto begin = Clock::now();
        queue->unBlockQueue();
        const bool idle = queue->waitIdle(600000);
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        state.SetIterationTime(seconds);
        state.PauseTiming();
        const int recorded = standin::countLines(events, "report ");
        queue->rel_ref(nullptr);
        state.ResumeTiming();
        if (!idle || queued != reportCount || recorded < reportCount) {
            state.SkipWithError("a report was not queued or not acknowledged");
            return;
        }
        state.counters["reports_per_s"] = reportCount / seconds;
        state.counters["queue_MB"] = held / 1024.0;
        state.counters["bytes_per_report"] = held * 1024.0 / reportCount;
    }
}
}  // namespace

BENCHMARK(BM_ReportDrain)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    std::vector<char *> rest;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strncmp(argv[i], "--reports=", 10) == 0)
            reportCount = std::max(1, std::atoi(argv[i] + 10));
        else
            rest.push_back(argv[i]);
    }
    int n = static_cast<int>(rest.size());
    benchmark::Initialize(&n, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
