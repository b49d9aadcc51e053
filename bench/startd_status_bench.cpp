// The execution daemon's status path, against the real daemon with the
// scripted starter stand-in and the job-queue stand-in on loopback:
// - BM_StatusForwarding: 64 running steps whose starters each send
//   TARVEX_BENCH_REPORTS (default 200) status reports; the figure is the
//   reports forwarded to the job-queue daemon per second (counter
//   forwarded_per_s), from the first start order to the last forwarded
//   report.
// - BM_StepCycles: TARVEX_BENCH_STEPS (default 400) whole step cycles (the
//   start order, the starter's running and completed reports, the usage
//   and the final status at the job-queue daemon, RmStartdFiles) with 16
//   (TARVEX_BENCH_WINDOW) steps under way at a time, the orders and removals sent from 8
//   connections each; counter steps_per_s, from the first order to the
//   last removal.
// - BM_RestartWithRunningSteps: TARVEX_BENCH_RUNNING (default 1000) steps
//   running; the daemon's resident memory per running step (counter
//   rss_kb_per_step), then the daemon killed with SIGKILL and started
//   again: the seconds from its start until every step has been reported
//   running again (counter restart_s).
// Process tracking is off unless TARVEX_BENCH_TRACKING=1 (the freezer
// hierarchy at /sys/fs/cgroup/freezer); the daemon logs at its default level.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <semaphore>
#include <thread>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/JobStartStandin.h"
#include "testing/StartdSite.h"
#include "testing/StatusSinkStandin.h"

namespace {
using Clock = std::chrono::steady_clock;

int envNumber(const char *name, int fallback) {
    const char *n = std::getenv(name);
    return n && std::atoi(n) > 0 ? std::atoi(n) : fallback;
}

struct Daemon {
    standin::StartdSite site{"startd-bench"};
    std::string events = site.dir() + "/schedd-events";
    standin::StatusSink sink{site.scheddPort(), events};
    std::unique_ptr<standin::SiteProgram> process;

    explicit Daemon(int maxStarters) {
        site.useStarter(STARTER_STANDIN);
        // The log at the daemon's default level, as a machine runs it;
        // TARVEX_BENCH_TRACKING=1 turns process tracking on in the
        // machine's freezer hierarchy.
        std::string tracking;
        if (envNumber("TARVEX_BENCH_TRACKING", 0) == 1)
            tracking = "PROCESS_TRACKING = true\nFREEZER_ROOT = /sys/fs/cgroup/freezer\n";
        site.configure("STARTD_DEBUG = D_ALWAYS\n" + tracking,
                       "    max_starters = " + std::to_string(maxStarters) + "\n");
        process = site.start(TARV_STARTD);
        standin::waitForLines(site.log(), "Listening on stream port", 1, 20000);
    }
    ~Daemon() {
        process->signal(SIGTERM);
        process->exitCode(120000);
    }
    std::string start(int job, const std::string &script) {
        standin::StartOrder order;
        order.machine = ".";
        order.jobNumber = job;
        std::string id = standin::stepIdOf(order);
        site.writeScript(id, script);
        standin::sendJobStart(site.streamPort(), order);
        return id;
    }
};

void BM_StatusForwarding(benchmark::State &state) {
    const int steps = 64;
    const int reports = envNumber("TARVEX_BENCH_REPORTS", 200);
    double seconds = 0;
    for (auto _ : state) {
        Daemon d(steps);
        std::string script = "reports " + std::to_string(reports) + "\nwait\n";
        Clock::time_point begin = Clock::now();
        for (int i = 1; i <= steps; ++i) d.start(i, script);
        // Every report is forwarded (a 3 after a 4 and a 4 after a 3).
        standin::waitForLines(d.events, "63 ", steps * reports, 600000);
        seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    }
    state.counters["forwarded_per_s"] = steps * reports / seconds;
}
BENCHMARK(BM_StatusForwarding)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The step ids whose final status the job-queue stand-in has recorded,
// read from the events file as it grows.
class CompletionTail {
  public:
    explicit CompletionTail(const std::string &path) : path_(path) {}
    std::vector<std::string> next() {
        std::vector<std::string> done;
        std::ifstream in(path_);
        in.seekg(offset_);
        std::string line;
        while (std::getline(in, line)) {
            if (in.eof()) break;  // a line still being written
            offset_ += static_cast<std::streamoff>(line.size() + 1);
            // "63 <id> COMPLETED ack 1"
            if (line.rfind("63 ", 0) != 0 || line.find(" COMPLETED ack") == std::string::npos)
                continue;
            done.push_back(line.substr(3, line.find(' ', 3) - 3));
        }
        return done;
    }

  private:
    std::string path_;
    std::streamoff offset_ = 0;
};

void BM_StepCycles(benchmark::State &state) {
    const int total = envNumber("TARVEX_BENCH_STEPS", 400);
    const int window = envNumber("TARVEX_BENCH_WINDOW", 16);
    const int connections = 8;
    double seconds = 0;
    for (auto _ : state) {
        Daemon d(window);
        const std::string script = "state 4\nstate 11\nexit 0\n";
        // At most window steps are under way: a step's place is free once
        // its files are removed. Start orders and RmStartdFiles each come
        // from connections threads, as a job-queue daemon sends them.
        std::counting_semaphore<> places(window);
        std::mutex lock;
        std::condition_variable changed;
        std::deque<std::string> finished;
        int nextJob = 1, removed = 0;
        bool tailing = true;
        Clock::time_point begin = Clock::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < connections; ++t) {
            threads.emplace_back([&] {
                for (;;) {
                    int job;
                    {
                        std::lock_guard<std::mutex> g(lock);
                        if (nextJob > total) return;
                        job = nextJob++;
                    }
                    places.acquire();
                    d.start(job, script);
                }
            });
            threads.emplace_back([&] {
                for (;;) {
                    std::string id;
                    {
                        std::unique_lock<std::mutex> g(lock);
                        changed.wait(g, [&] { return !finished.empty() || removed >= total; });
                        if (finished.empty()) return;
                        id = finished.front();
                        finished.pop_front();
                    }
                    standin::sendRmStartdFiles(d.site.streamPort(), id);
                    places.release();
                    std::lock_guard<std::mutex> g(lock);
                    if (++removed >= total) changed.notify_all();
                }
            });
        }
        CompletionTail tail(d.events);
        for (int seen = 0; tailing;) {
            std::vector<std::string> done = tail.next();
            {
                std::lock_guard<std::mutex> g(lock);
                for (std::string &id : done) finished.push_back(std::move(id));
                seen += static_cast<int>(done.size());
                tailing = seen < total;
            }
            if (!done.empty()) changed.notify_all();
            if (tailing) usleep(1000);
            if (std::chrono::duration<double>(Clock::now() - begin).count() > 600) break;
        }
        for (std::thread &t : threads) t.join();
        seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    }
    state.counters["steps_per_s"] = total / seconds;
}
BENCHMARK(BM_StepCycles)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_RestartWithRunningSteps(benchmark::State &state) {
    const int steps = envNumber("TARVEX_BENCH_RUNNING", 1000);
    double seconds = 0;
    double perStep = 0;
    for (auto _ : state) {
        Daemon d(steps);
        const long before = standin::residentKb(d.process->pid());
        for (int i = 1; i <= steps; ++i) d.start(i, "state 4\nwait\nstate 11\nexit 0\n");
        if (!standin::waitForLines(d.events, " RUNNING ack", steps, 600000)) {
            state.SkipWithError("not every step runs");
            return;
        }
        perStep = double(standin::residentKb(d.process->pid()) - before) / steps;
        d.process->signal(SIGKILL);
        d.process->exitCode(60000);
        std::remove(d.site.log().c_str());
        Clock::time_point begin = Clock::now();
        d.process = d.site.start(TARV_STARTD);
        if (!standin::waitForLines(d.events, " RUNNING ack", 2 * steps, 600000))
            state.SkipWithError("not every step was reported again");
        seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    }
    state.counters["restart_s"] = seconds;
    state.counters["rss_kb_per_step"] = perStep;
}
BENCHMARK(BM_RestartWithRunningSteps)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}  // namespace

BENCHMARK_MAIN();
