// The resource manager's job and step store, its queries and its events to
// the registered schedulers:
// - EventsApplied: job events read from their wire form and applied to the
//   store, per second (for each job: added, its step's state changed, then
//   deleted).
// - StoreMemory: heap bytes per stored job at 100,000 jobs of one step, as
//   the events bring them.
// - QueryJobs: the reply to a query of every job at 100,000 stored jobs,
//   built as the daemon builds it (into memory).
// - QueryMachines: the reply to a query of every machine at 1,000 reported
//   machines, built as the daemon builds it (into memory).
// - EventsFannedOut: machine events per second the registration manager
//   delivers to 16 registered schedulers listening on loopback (each event
//   counted once, when every scheduler has answered it).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "resmgr/JobStepStore.h"
#include "resmgr/ResMgrMachine.h"
#include "resmgr/commands/ReportBuffer.h"
#include "resmgr/commands/RmdEventInbound.h"
#include "runtime/base/Log.h"
#include "runtime/model/Job.h"
#include "runtime/model/QueryParms.h"
#include "runtime/model/RmEvents.h"
#include "runtime/model/SchedulerRegistrationManager.h"
#include "runtime/model/RouteContexts.h"
#include "runtime/model/ZqMachine.h"
#include "runtime/model/Machine.h"
#include "runtime/model/Step.h"
#include "runtime/security/Credential.h"
#include "runtime/security/CredentialPool.h"
#include "runtime/sync/Semaphore.h"
#include "testing/ManagerStandin.h"
#include "testing/ReportClient.h"
#include "testing/ReservedPort.h"

namespace {
constexpr const char *kLabel = "resmgr_events_bench";
constexpr int kJobs = 100000;
constexpr int kMachines = 1000;
constexpr int kSchedulers = 16;
constexpr const char *kSender = "127.0.0.3";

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

// What the job query's reply of every job costs the daemon: the stored
// steps copied under the store's read lock, then each job written in the
// reply's element form (as QueryJobs does, into memory here).
void QueryJobs(benchmark::State &state) {
    QuietLog quiet;
    CredentialPool::enable();
    JobStepStore store;
    for (int i = 0; i < kJobs; ++i) {
        Job *job = jobOf(i);
        store.addJob(job);
    }
    if (store.jobCount() != kJobs) state.SkipWithError("the jobs were not stored");
    size_t bytes = 0;
    for (auto _ : state) {
        std::vector<JobStepStore::Held> held = store.heldSteps(kLabel);
        auto out = NetRecordStream::overMemory();
        out->encode();
        Job *last = nullptr;
        for (const JobStepStore::Held &h : held) {
            if (!h.job || h.job == last) continue;
            last = h.job;
            h.job->jobLock().pr();
            out->routeContext = RouteContext::QUERY_ANSWER_FROM_RESMGR;
            Element *e = h.job;
            const bool sent = out->route(e);
            out->routeContext = 0;
            h.job->jobLock().v();
            if (!sent) state.SkipWithError("a job was not written");
        }
        ElementHolder ending(Element::allocate_int(1));
        Element *const end = ending.get();
        out->route(end) && out->endofrecord(1);
        bytes = out->buffer().size();
        releaseHeld(held, kLabel);
    }
    state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(QueryJobs)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// The machine query's reply of 1,000 reported machines: each record
// written under its lock (as QueryMachines does, into memory here).
void QueryMachines(benchmark::State &state) {
    QuietLog quiet;
    Machine::_allocFcn = [] { return static_cast<ZqMachine *>(new ResMgrMachine); };
    std::vector<ResMgrMachine *> machines;
    for (int i = 0; i < kMachines; ++i) {
        auto *m = dynamic_cast<ResMgrMachine *>(Machine::add_machine(string(addressOf(i).c_str())));
        if (!m) {
            state.SkipWithError("no machine record");
            return;
        }
        std::unique_ptr<ZqMachine> shape(standin::machineOf({addressOf(i), 0, 8}));
        // A record as a report leaves it: the reported machine's fields.
        auto in = NetRecordStream::overMemory();
        in->encode();
        Element *e = shape.get();
        in->route(e) && in->endofrecord(1);
        auto back = NetRecordStream::overMemory(in->buffer());
        back->decode();
        Element *self = m;
        if (!back->skiprecord() || !back->route(self)) state.SkipWithError("a record did not read");
        m->setFlag(ResMgrMachine::kReported, true);
        machines.push_back(m);
    }
    size_t bytes = 0;
    for (auto _ : state) {
        auto out = NetRecordStream::overMemory();
        out->encode();
        out->routeContext = 0xc8000020;
        for (ResMgrMachine *m : machines) {
            m->lock(kLabel);
            const bool take = m->has(ResMgrMachine::kReported);
            Element *e = m;
            const bool sent = !take || out->route(e);
            m->unlock(kLabel);
            if (!sent) state.SkipWithError("a machine was not written");
        }
        ElementHolder ending(Element::allocate_int(1));
        Element *const end = ending.get();
        out->route(end) && out->endofrecord(1);
        bytes = out->buffer().size();
    }
    state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(QueryMachines)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// The registration manager's fan-out: machine events handed over under
// its lock, each sent to 16 scheduler listeners on loopback (each answers
// every event). An event counts once every scheduler has answered it.
void EventsFannedOut(benchmark::State &state) {
    QuietLog quiet;
    std::vector<std::unique_ptr<standin::ReservedPort>> ports;
    std::vector<std::unique_ptr<standin::BackgroundListener>> schedulers;
    std::vector<std::unique_ptr<std::atomic<long>>> heard;
    SchedulerRegistrationManager manager;
    manager.writeLock(kLabel);
    for (int i = 0; i < kSchedulers; ++i) {
        ports.push_back(std::make_unique<standin::ReservedPort>());
        heard.push_back(std::make_unique<std::atomic<long>>(0));
        std::atomic<long> *count = heard.back().get();
        standin::Listener l{"scheduler", ports.back()->port(),
                            [count](ConnectionStream &c, int) {
                                const bool read = standin::readToEnd(c);
                                ++*count;
                                return read && standin::answerInts(c, {0});
                            }};
        schedulers.push_back(std::make_unique<standin::BackgroundListener>("127.0.0.1", l, "/dev/null"));
        auto *reg = new SchedulerRegistration;
        reg->id = string::format("s%d", i);
        reg->hostname = string("127.0.0.1");
        reg->port = ports.back()->port();
        manager.addSchedulerRegistration(reg);
    }
    manager.unLock(kLabel);
    constexpr int kEvents = 20000;
    long delivered = 0;
    for (auto _ : state) {
        long before[kSchedulers];
        for (int i = 0; i < kSchedulers; ++i) before[i] = heard[i]->load();
        for (int e = 0; e < kEvents; ++e) {
            auto *event = new MachineUpdateRmEvent;
            event->machines.addHost(string(addressOf(e % kMachines).c_str()));
            manager.writeLock(kLabel);
            manager.queueEvent(event);
            manager.unLock(kLabel);
        }
        for (int i = 0; i < kSchedulers; ++i)
            while (heard[i]->load() - before[i] < kEvents) usleep(200);
        delivered += kEvents;
    }
    state.counters["events_per_s"] =
        benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
    state.counters["deliveries_per_s"] = benchmark::Counter(
        static_cast<double>(delivered) * kSchedulers, benchmark::Counter::kIsRate);
    manager.writeLock(kLabel);
    manager.destroySchedulerRegistrations();
    manager.unLock(kLabel);
}
BENCHMARK(EventsFannedOut)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
}  // namespace

BENCHMARK_MAIN();
