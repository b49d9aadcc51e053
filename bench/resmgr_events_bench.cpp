// The resource manager's job and step store, its queries and its events to
// the registered schedulers:
// - EventsApplied: job events read from their wire form and applied to the
//   store, per second (for each job: added, its step's state changed, then
//   deleted).
// - StoreMemory: heap bytes per stored job at 100,000 jobs of one step, as
//   the events bring them.
// - QueryJobs: a query of every job answered by the real daemon holding
//   100,000 jobs, from the request to the last byte of the reply.
// - QueryMachines: a query of every machine answered by the real daemon
//   holding 1,000 reported machines.
// - EventsFannedOut: machine events per second the real daemon delivers to
//   16 registered schedulers (each event counted once, when every scheduler
//   has it).
//
// TARVEX_BENCH_DIR names the directory the sites are made in (default
// /var/tmp).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "resmgr/JobStepStore.h"
#include "resmgr/commands/ReportBuffer.h"
#include "resmgr/commands/RmdEventInbound.h"
#include "runtime/base/Log.h"
#include "runtime/client/SchedulerRegistrationClient.h"
#include "runtime/model/Job.h"
#include "runtime/model/QueryParms.h"
#include "runtime/model/RmEvents.h"
#include "runtime/model/Step.h"
#include "runtime/net/Connection.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/process/Process.h"
#include "runtime/security/Credential.h"
#include "runtime/security/CredentialPool.h"
#include "runtime/sync/Semaphore.h"
#include "testing/ManagerStandin.h"
#include "testing/ReportClient.h"
#include "testing/ReservedPort.h"
#include "testing/ResMgrQueryClient.h"

namespace {
constexpr const char *kLabel = "resmgr_events_bench";
constexpr int kJobs = 100000;
constexpr int kMachines = 1000;
constexpr int kSchedulers = 16;
constexpr const char *kSender = "127.0.0.3";

std::string benchBase() {
    const char *base = std::getenv("TARVEX_BENCH_DIR");
    return base && *base ? base : "/var/tmp";
}

std::string scratch(const char *tag) {
    std::string pattern = benchBase() + "/tarvex-" + tag + "-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

std::string addressOf(int i) {
    return "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
}

long heapBytes() { return static_cast<long>(mallinfo2().uordblks); }

class QuietLog {
  public:
    QuietLog() {
        struct Sink : Printer {
            void write(const char *, int) override {}
        };
        Printer::setDefPrinter(new Sink);
    }
    ~QuietLog() { Printer::setDefPrinter(nullptr); }
};

// A job as a job-queue daemon holds it: an owner and one step.
Job *jobOf(int number) {
    Job *job = Job::createJob();
    job->setScheddHost(string(kSender));
    job->setNumber(number);
    job->setId(string::format("%s.%d", kSender, number));
    auto *c = new Credential;
    c->getCredentials(string("root"));
    job->credential(*c);
    Step *s = Step::createStep();
    s->setNumber(0);
    job->addStep(s);
    return job;
}

// The event's body as it arrives: the type code, then the event.
std::vector<char> wireOf(RmEvent &event) {
    auto out = NetRecordStream::overMemory();
    out->encode();
    int type = event.sub_type();
    out->route(type) && event.routeFastPath(*out) && out->endofrecord(1);
    std::vector<char> record = out->buffer();
    return std::vector<char>(record.begin() + 4, record.end());
}

RmEvent *read(const std::vector<char> &bytes) {
    auto in = ReportBuffer::reader(bytes);
    return readRmEvent(*in);
}

void EventsApplied(benchmark::State &state) {
    QuietLog quiet;
    constexpr int kBatch = 10000;
    // The events of each job, in their wire form, made once.
    std::vector<std::vector<char>> adds, changes, deletes;
    for (int i = 0; i < kBatch; ++i) {
        AddJobRmEvent add;
        add.job(jobOf(i));
        adds.push_back(wireOf(add));
        JobStateChangeRmEvent change;
        change.stepId = string::format("%s.%d.0@%s", kSender, i, kSender);
        change.state = Step::STATE_COMPLETED;
        change.usage.emplace();
        changes.push_back(wireOf(change));
        DeleteJobRmEvent del;
        del.jobId = string::format("%s.%d@%s", kSender, i, kSender);
        deletes.push_back(wireOf(del));
    }
    JobStepStore store;
    long applied = 0;
    for (auto _ : state) {
        for (auto *kind : {&adds, &changes, &deletes})
            for (const std::vector<char> &bytes : *kind) {
                RmEvent *e = read(bytes);
                if (!e) {
                    state.SkipWithError("an event did not read");
                    return;
                }
                applyRmEvent(store, *e);
                e->rel_ref(kLabel);
                ++applied;
            }
    }
    if (store.jobCount() != 0) state.SkipWithError("a job stayed");
    state.counters["events_per_s"] =
        benchmark::Counter(static_cast<double>(applied), benchmark::Counter::kIsRate);
}
BENCHMARK(EventsApplied)->Unit(benchmark::kMillisecond)->UseRealTime();

void StoreMemory(benchmark::State &state) {
    QuietLog quiet;
    // As the daemon keeps them: one credential per user.
    CredentialPool::enable();
    for (auto _ : state) {
        auto store = std::make_unique<JobStepStore>();
        const long before = heapBytes();
        for (int i = 0; i < kJobs; ++i) {
            AddJobRmEvent add;
            add.job(jobOf(i));
            RmEvent *e = read(wireOf(add));
            if (!e) {
                state.SkipWithError("an event did not read");
                return;
            }
            applyRmEvent(*store, *e);
            e->rel_ref(kLabel);
        }
        const long after = heapBytes();
        state.counters["bytes_per_job"] = static_cast<double>(after - before) / kJobs;
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(StoreMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The real daemon on a site of kMachines machines (127.0.1.1 and up) and
// 127.0.0.3, which sends the job events; root is an administrator.
class Site {
  public:
    Site() : dir(scratch("resmgr-events-bench")) {
        mkdir((dir + "/spool").c_str(), 0700);
        mkdir((dir + "/comm").c_str(), 0755);
        std::ofstream(dir + "/Tarv.cfg") << "TarvConfig = Tarv_config\n";
        std::ofstream admin(dir + "/Tarv_admin");
        admin << "localhost: type = machine\n    alias = $(HOST)\n" << kSender << ": type = machine\n";
        for (int i = 0; i < kMachines; ++i) admin << addressOf(i) << ": type = machine\n";
        admin.close();
        std::ofstream(dir + "/Tarv_config")
            << "SPOOL = " << dir << "/spool\nCOMM = " << dir << "/comm\nRESOURCE_MGR_LOG = " << dir
            << "/ResLog\nADMIN_FILE = " << dir << "/Tarv_admin\nMAX_RESOURCE_MGR_LOG = 1gb\n"
            << "TARV_ADMIN = root\n"
            << "RESOURCE_MGR_PORT = " << ports_[0].port() << "\n"
            << "SCHEDD_STREAM_PORT = " << ports_[1].port() << "\n"
            << "MASTER_STREAM_PORT = " << ports_[2].port() << "\n"
            << "RESOURCE_MGR_LIST = localhost\nMACHINE_AUTHENTICATION_OFF = true\n";
        schedds_ = std::make_unique<standin::BackgroundListener>(
            "0.0.0.0", standin::Listener{"schedd", ports_[1].port(), nullptr}, "/dev/null");
        std::vector<string> env = {("TARV_CONFIG=" + dir + "/Tarv.cfg").c_str(), "PATH=/usr/bin:/bin"};
        process_.spawnve(&exited_, TARV_RESOURCE_MGR, {"Tarv_resource_mgr", "-f"}, env);
        for (int i = 0; i < 3000 && !standin::ReportClient("127.0.0.1", "127.0.0.1", port()).connected(); ++i)
            usleep(10000);
        local.unixPath = dir + "/comm/resd_unix_stream";
    }
    ~Site() {
        process_.kill(SIGKILL);
        process_.waitForExit(20000);
        std::filesystem::remove_all(dir);
    }
    int port() const { return ports_[0].port(); }

    std::string dir;
    standin::ResMgrAddress local;

  private:
    standin::ReservedPort ports_[3];
    std::unique_ptr<standin::BackgroundListener> schedds_;
    Process process_;
    Event exited_;
};

// The daemon's answer to the query, read whole: true when it came.
bool answered(const standin::ResMgrAddress &to, int number, QueryParms &parms) {
    auto c = to.open();
    if (!c) return false;
    c->encode();
    Element *p = &parms;
    if (!Connection::writeHeader(*c, RouteFlag::make(ZQ_ROUTE_API, ZQ_ROUTE_RESMGR, number), 210) ||
        !c->route(p) || !c->endofrecord(1))
        return false;
    ::shutdown(c->get_fd(), SHUT_WR);
    c->decode();
    // To the start of the reply, then past its end.
    return c->skiprecord() && c->skiprecord();
}

void QueryJobs(benchmark::State &state) {
    QuietLog quiet;
    Site site;
    // The store filled by all-jobs events of 1,000 jobs each.
    for (int first = 0; first < kJobs; first += 1000) {
        AllJobsRmEvent all;
        for (int i = first; i < first + 1000; ++i) {
            Job *job = jobOf(i);
            all.addJob(job);
        }
        standin::ResMgrAddress from{"", kSender, "127.0.0.1", site.port()};
        auto ack = standin::requestInt(from, 203, ZQ_ROUTE_SCHEDD, [&](ConnectionStream &s) {
            int type = all.sub_type();
            return s.route(type) && all.routeFastPath(s);
        });
        if (!ack || *ack != 0) {
            state.SkipWithError("the jobs were not taken");
            return;
        }
    }
    QueryParms parms;
    parms.userName = string("root");
    parms.userId = 0;
    parms.flags = QueryParms::ALL;
    // The events are applied after their answer: the query waits for all.
    for (int i = 0; i < 600 && standin::queryJobs(site.local, parms).jobs.size() < kJobs; ++i)
        usleep(100000);
    for (auto _ : state)
        if (!answered(site.local, 31, parms)) state.SkipWithError("no answer");
}
BENCHMARK(QueryJobs)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void QueryMachines(benchmark::State &state) {
    QuietLog quiet;
    Site site;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&, t] {
            for (int i = t; i < kMachines; i += 16) {
                standin::ReportClient c(addressOf(i), "127.0.0.1", site.port());
                if (!c.startdInfo({addressOf(i)})) ++failures;
            }
        });
    for (std::thread &th : threads) th.join();
    QueryParms parms;
    parms.userName = string("root");
    parms.userId = 0;
    parms.flags = QueryParms::ALL;
    for (int i = 0; i < 600 && standin::queryMachines(site.local, parms).names.size() < kMachines; ++i)
        usleep(100000);
    if (failures || standin::queryMachines(site.local, parms).names.size() < kMachines)
        state.SkipWithError("the machines did not report");
    for (auto _ : state)
        if (!answered(site.local, 32, parms)) state.SkipWithError("no answer");
}
BENCHMARK(QueryMachines)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void EventsFannedOut(benchmark::State &state) {
    QuietLog quiet;
    Site site;
    // Schedulers that count what they hear.
    std::vector<std::unique_ptr<standin::ReservedPort>> ports;
    std::vector<std::unique_ptr<standin::BackgroundListener>> schedulers;
    std::vector<std::unique_ptr<std::atomic<long>>> heard;
    ZqrResMgrTarget target;
    target.unixPath = string(site.local.unixPath.c_str());
    for (int i = 0; i < kSchedulers; ++i) {
        ports.push_back(std::make_unique<standin::ReservedPort>());
        heard.push_back(std::make_unique<std::atomic<long>>(0));
        std::atomic<long> *count = heard.back().get();
        standin::Listener l{"scheduler", ports.back()->port(),
                            [count](ConnectionStream &c, int) {
                                ++*count;
                                return standin::readToEnd(c) && standin::answerInts(c, {0});
                            }};
        schedulers.push_back(std::make_unique<standin::BackgroundListener>("127.0.0.1", l, "/dev/null"));
        if (zqr_register_scheduler(target, string::format("s%d", i), string("127.0.0.1"),
                                   ports.back()->port()) != 0) {
            state.SkipWithError("a scheduler was not registered");
            return;
        }
    }
    constexpr int kReports = 2000;
    long delivered = 0;
    standin::ReportClient c(addressOf(0), "127.0.0.1", site.port());
    for (auto _ : state) {
        long before[kSchedulers];
        for (int i = 0; i < kSchedulers; ++i) before[i] = heard[i]->load();
        // Each report raises one machine event.
        for (int r = 0; r < kReports; ++r)
            if (!c.startdInfo({addressOf(0)})) state.SkipWithError("a report was not taken");
        for (int i = 0; i < kSchedulers; ++i)
            while (heard[i]->load() - before[i] < kReports) usleep(1000);
        delivered += kReports;
    }
    state.counters["events_per_s"] =
        benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
    state.counters["deliveries_per_s"] = benchmark::Counter(
        static_cast<double>(delivered) * kSchedulers, benchmark::Counter::kIsRate);
}
BENCHMARK(EventsFannedOut)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
}  // namespace

BENCHMARK_MAIN();
