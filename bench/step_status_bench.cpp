// The step status machine against the real job-queue daemon, with the
// central manager's stand-in and the execution-daemon stand-ins:
// - NoChangeReports: JobStatus (63) reports that change no state (a
//   running step told again that it runs), from 64 connections at once,
//   each connection of one node's address and about that node's step;
//   reports per second.
// - WholeRoad: one-machine steps taken through JobStart, STARTING (with
//   the 99 exchange once), RUNNING and COMPLETED, spread over the site's
//   stand-ins and driven from 8 threads (--drivers), counted once the
//   central manager has every CMCompletion; every change is stored in the job queue with
//   its sync. Steps per second. The steps ask for mail only on an error,
//   as submitted, so none is sent. Each report goes on a connection of its
//   own and is sent again while unanswered, as an execution daemon does.
// - TreeReport256: HierarchicalStatusCmd (158) reports for a parallel step
//   of 256 machines, each carrying a status for every machine of the step,
//   sent by the step's first machine: the first (every machine starting,
//   with the 99 exchange), the one that makes the step run (stored, reported
//   to the central manager), and reports that change nothing. A report
//   counts as handled when the next report on the step is answered: that
//   answer waits for the step's lock, which the first report's walk over
//   its pairs holds. Milliseconds per report, from sending it to that
//   answer. The first machine speaks for its own subtree of the step's
//   tree only (half the step): the reports of that subtree alone are timed
//   too.
//
// Options before the benchmark library's own: --reports=N (default 200000),
// --steps=N (default 2000), --drivers=N (default 8: the steps on their way
// at once), --tree-reports=N (default 50: the reports that change nothing).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/model/DispatchUsage.h"
#include "runtime/model/Machine.h"
#include "runtime/model/Status.h"
#include "runtime/model/Step.h"
#include "runtime/net/Connection.h"
#include "runtime/net/RouteFlag.h"
#include "testing/DispatchSite.h"
#include "testing/ManagerStandin.h"

namespace {
using Clock = std::chrono::steady_clock;
constexpr int kConnections = 64;
constexpr int kJobStatus = 63;
constexpr int kTreeStatus = 158;
constexpr int kTreeMachines = 256;
constexpr int kDispatchTime = 5000;
int reportCount = 200000;
int stepCount = 2000;
int driverCount = 8;
int treeReports = 50;

standin::DispatchPrograms programs() { return {TARV_SCHEDD, CM_STANDIN, STARTD_STANDIN}; }

// One JobStatus on an open connection; the answer, or -1000.
int jobStatus(ConnectionStream &c, const std::string &stepId, int code, int completion = 0) {
    Status status;
    status.state(code);
    status.setCompletionCode(completion);
    string id(stepId.c_str());
    int dispatchTime = kDispatchTime;
    Element *element = &status;
    c.encode();
    if (!Connection::writeHeader(c, RouteFlag::make(ZQ_ROUTE_STARTD, ZQ_ROUTE_SCHEDD, kJobStatus),
                                 Machine::kProtocolVersion) ||
        !c.route(id) || !c.route(dispatchTime) || !c.route(element) || !c.endofrecord(1))
        return -1000;
    int answer = -1000;
    c.decode();
    if (!c.skiprecord() || !c.route(answer)) return -1000;
    if (answer == 99) {
        int networks = 1;
        c.encode();
        if (!c.route(networks) || !c.endofrecord(1)) return -1000;
    }
    return answer;
}

std::atomic<int> resent{0};

// A JobStatus on a connection of its own from address, sent again (up to
// five times, as an execution daemon does) while it is not answered.
int jobStatusFrom(const char *address, int port, const std::string &stepId, int code,
                  int completion = 0) {
    int answer = -1000;
    for (int attempt = 0; attempt < 5 && answer == -1000; ++attempt) {
        if (attempt > 0) ++resent;
        auto c = standin::connectFrom(address, "127.0.0.1", port);
        if (c) answer = jobStatus(*c, stepId, code, completion);
        // A final report that was taken before its answer was lost finds
        // the step gone.
        if (attempt > 0 && answer == -1 && code == Status::STATUS_COMPLETED) answer = 1;
    }
    return answer;
}

struct Site {
    standin::DispatchSite site{programs(), "0x1"};
    std::vector<std::unique_ptr<standin::StartdNode>> nodes;
    Site() {
        for (const char *a : standin::kStartdNodes) nodes.push_back(site.node(a));
    }
    bool ok() const {
        if (!site.ok) return false;
        for (auto &n : nodes)
            if (!n->ready()) return false;
        return true;
    }
    static constexpr int nodeCount() { return static_cast<int>(std::size(standin::kStartdNodes)); }
};

void BM_NoChangeReports(benchmark::State &state) {
    for (auto _ : state) {
        state.PauseTiming();
        Site s;
        const int port = s.site.site.streamPort();
        // One running step per node.
        std::vector<std::string> ids;
        bool ready = s.ok();
        for (int n = 0; ready && n < Site::nodeCount(); ++n) {
            const char *node = standin::kStartdNodes[n];
            std::string id = s.site.submitStep();
            standin::Dispatch d{{node}};
            ready = !id.empty() && s.site.jobStart(id, d) == 1 &&
                    jobStatusFrom(node, port, id, Status::STATUS_STARTING) > 0 &&
                    jobStatusFrom(node, port, id, Status::STATUS_RUNNING) == 1;
            ids.push_back(id);
        }
        if (!ready) {
            state.SkipWithError("the site did not start or a step did not run");
            return;
        }
        std::vector<std::unique_ptr<ConnectionStream>> connections;
        for (int i = 0; i < kConnections; ++i)
            connections.push_back(
                standin::connectFrom(standin::kStartdNodes[i % Site::nodeCount()], "127.0.0.1", port));
        std::atomic<int> next{0}, refused{0};
        state.ResumeTiming();
        auto begin = Clock::now();
        std::vector<std::thread> senders;
        for (int i = 0; i < kConnections; ++i)
            senders.emplace_back([&, i] {
                ConnectionStream *c = connections[i].get();
                const std::string &id = ids[i % Site::nodeCount()];
                while (next++ < reportCount)
                    if (!c || jobStatus(*c, id, Status::STATUS_RUNNING) != 1) ++refused;
            });
        for (auto &t : senders) t.join();
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        state.SetIterationTime(seconds);
        if (refused > 0) {
            state.SkipWithError("a report was not answered 1");
            return;
        }
        state.counters["reports_per_s"] = reportCount / seconds;
    }
}

void BM_WholeRoad(benchmark::State &state) {
    for (auto _ : state) {
        state.PauseTiming();
        Site s;
        const int port = s.site.site.streamPort();
        std::vector<std::string> ids;
        for (int i = 0; s.ok() && i < stepCount; ++i) ids.push_back(s.site.submitStep());
        if (!s.ok() || std::count(ids.begin(), ids.end(), std::string()) > 0) {
            state.SkipWithError("the site did not start or a job was not stored");
            return;
        }
        std::atomic<int> next{0}, failed{0};
        // Microseconds the drivers waited for each answer: JobStart and the
        // three reports.
        std::atomic<long long> waited[4] = {0, 0, 0, 0};
        state.ResumeTiming();
        auto begin = Clock::now();
        std::vector<std::thread> drivers;
        for (int t = 0; t < driverCount; ++t)
            drivers.emplace_back([&] {
                for (int i; (i = next++) < stepCount;) {
                    const char *node = standin::kStartdNodes[i % Site::nodeCount()];
                    standin::Dispatch d{{node}};
                    // The setting the job was submitted with: its steps
                    // end well, so no mail goes (the mail queue and its
                    // program are mail_bench's figure, not the road's).
                    d.notification = 1;
                    auto at = Clock::now();
                    auto lap = [&](int phase, bool ok) {
                        const auto now = Clock::now();
                        waited[phase] +=
                            std::chrono::duration_cast<std::chrono::microseconds>(now - at).count();
                        at = now;
                        return ok;
                    };
                    if (!lap(0, s.site.jobStart(ids[i], d) == 1) ||
                        !lap(1, jobStatusFrom(node, port, ids[i], Status::STATUS_STARTING) > 0) ||
                        !lap(2, jobStatusFrom(node, port, ids[i], Status::STATUS_RUNNING) == 1) ||
                        !lap(3, jobStatusFrom(node, port, ids[i], Status::STATUS_COMPLETED) == 1))
                        ++failed;
                }
            });
        for (auto &t : drivers) t.join();
        // A step whose exchange broke off (the daemon dropped a request
        // unanswered five times) is counted apart, not waited for.
        const int done = stepCount - failed.load();
        const bool reported = standin::waitForLines(s.site.cmEvents(), "report 10 ", done, 120000);
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        state.SetIterationTime(seconds);
        if (!reported) {
            state.SkipWithError("a completed step was not reported to the central manager");
            return;
        }
        state.counters["broken_off"] = failed.load();
        state.counters["steps_per_s"] = done / seconds;
        const char *phases[] = {"jobstart_ms", "starting_ms", "running_ms", "completed_ms"};
        for (int p = 0; p < 4; ++p)
            state.counters[phases[p]] = waited[p].load() / 1000.0 / std::max(1, stepCount);
        // Reports the daemon dropped unanswered (it could not start their
        // thread), sent again.
        state.counters["resent"] = resent.load();
    }
}

// The machines of the tree step: loopback addresses one stand-in answers
// on (it listens on every address).
std::vector<std::string> treeMachines() {
    std::vector<std::string> names;
    for (int i = 0; i < kTreeMachines; ++i)
        names.push_back("127.0." + std::to_string(1 + i / 200) + "." + std::to_string(1 + i % 200));
    return names;
}

// A status for each machine of names, all of code.
std::unique_ptr<Step::MachineStatusList> statusPairs(const std::vector<std::string> &names,
                                                     int code) {
    auto list = std::make_unique<Step::MachineStatusList>();
    for (const std::string &name : names) {
        auto *status = new Status;
        status->state(code);
        status->dispatchUsage(new DispatchUsage);
        Step::MachineStatusList::cursor_t at = nullptr;
        list->associations.insert_last(new Step::MachineStatusList::AttributedAssociation(
                                           Machine::add_machine(string(name.c_str())), status),
                                       at);
    }
    return list;
}

// One 158 from address on a connection of its own: the answer, or -1000.
int treeReport(const char *address, int port, const std::string &stepId,
               Step::MachineStatusList &pairs) {
    auto c = standin::connectFrom(address, "127.0.0.1", port);
    if (!c) return -1000;
    string id(stepId.c_str());
    int dispatchTime = kDispatchTime;
    Element *element = &pairs;
    c->encode();
    if (!Connection::writeHeader(*c, RouteFlag::make(ZQ_ROUTE_STARTD, ZQ_ROUTE_SCHEDD, kTreeStatus),
                                 Machine::kProtocolVersion) ||
        !c->route(id) || !c->route(dispatchTime) || !c->route(element) || !c->endofrecord(1))
        return -1000;
    int answer = -1000;
    c->decode();
    if (!c->skiprecord() || !c->route(answer)) return -1000;
    if (answer == 99) {
        int networks = 1;
        c->encode();
        if (!c->route(networks) || !c->endofrecord(1)) return -1000;
    }
    return answer;
}

void BM_TreeReport256(benchmark::State &state) {
    for (auto _ : state) {
        state.PauseTiming();
        const std::vector<std::string> machines = treeMachines();
        standin::DispatchSite site{programs(), "0x1", machines};
        // One stand-in for every machine: the start order's tree reaches
        // each of them.
        auto node = site.node("0.0.0.0");
        const int port = site.site.streamPort();
        const char *first = machines[0].c_str();
        std::string id = site.ok && node->ready() ? site.submitStep() : std::string();
        standin::Dispatch d{machines};
        d.jobType = Step::PARALLEL;
        if (id.empty() || site.jobStart(id, d) != 1 ||
            !node->waitFor("order " + id, kTreeMachines)) {
            state.SkipWithError("the site did not start or the step was not started everywhere");
            return;
        }
        auto starting = statusPairs(machines, Status::STATUS_STARTING);
        auto running = statusPairs(machines, Status::STATUS_RUNNING);
        Step::MachineStatusList none;
        // The report's time: from sending it until the next report (with
        // no pairs) is answered.
        auto handled = [&](Step::MachineStatusList &pairs, int &answer) {
            auto begin = Clock::now();
            answer = treeReport(first, port, id, pairs);
            const int probe = treeReport(first, port, id, none);
            if (probe != 1) answer = -1000;
            return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
        };
        state.ResumeTiming();
        int answer = 0;
        const double startMs = handled(*starting, answer);
        bool ok = answer == 99 || answer == 1;
        const double runMs = handled(*running, answer);
        ok = ok && answer == 1 && standin::waitForLines(site.cmEvents(), "report 9 " + id, 1, 20000);
        std::vector<double> same;
        for (int i = 0; ok && i < treeReports; ++i) {
            same.push_back(handled(*running, answer));
            ok = answer == 1;
        }
        if (!ok) {
            state.SkipWithError("a report was not answered, or the step was not reported running");
            return;
        }
        // The first machine's own subtree only (what it speaks for: the
        // rest of a 256-pair report is checked and refused).
        std::vector<std::string> subtree;
        for (int i = 0; i < kTreeMachines; ++i) {
            int n = i;
            while (n > 0) n = n / 2 - 1;
            if (n == 0) subtree.push_back(machines[static_cast<size_t>(i)]);
        }
        auto own = statusPairs(subtree, Status::STATUS_RUNNING);
        std::vector<double> ownTimes;
        for (int i = 0; ok && i < treeReports; ++i) {
            ownTimes.push_back(handled(*own, answer));
            ok = answer == 1;
        }
        if (!ok) {
            state.SkipWithError("a report of the first machine's subtree was not answered");
            return;
        }
        std::sort(ownTimes.begin(), ownTimes.end());
        state.counters["subtree_pairs"] = static_cast<double>(subtree.size());
        state.counters["subtree_median_ms"] = ownTimes[ownTimes.size() / 2];
        std::sort(same.begin(), same.end());
        double total = startMs + runMs;
        for (double ms : same) total += ms;
        state.SetIterationTime(total / 1000);
        state.counters["starting_ms"] = startMs;
        state.counters["running_ms"] = runMs;
        state.counters["unchanged_median_ms"] = same[same.size() / 2];
        state.counters["unchanged_max_ms"] = same.back();
    }
}
}  // namespace

BENCHMARK(BM_NoChangeReports)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeRoad)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeReport256)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    // A report the daemon leaves unanswered counts as lost after 10 s.
    Connection::Limits limits = Connection::limits();
    limits.receiveTimeoutMs = 10000;
    Connection::setLimits(limits);
    std::vector<char *> rest;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strncmp(argv[i], "--reports=", 10) == 0)
            reportCount = std::max(kConnections, std::atoi(argv[i] + 10));
        else if (i > 0 && std::strncmp(argv[i], "--steps=", 8) == 0)
            stepCount = std::max(8, std::atoi(argv[i] + 8));
        else if (i > 0 && std::strncmp(argv[i], "--tree-reports=", 15) == 0)
            treeReports = std::max(1, std::atoi(argv[i] + 15));
        else if (i > 0 && std::strncmp(argv[i], "--drivers=", 10) == 0)
            driverCount = std::max(1, std::atoi(argv[i] + 10));
        else
            rest.push_back(argv[i]);
    }
    int n = static_cast<int>(rest.size());
    benchmark::Initialize(&n, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
