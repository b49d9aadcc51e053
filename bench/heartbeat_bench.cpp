// The heartbeat of many interactive jobs: every job's timer woken at once,
// the time until each live submitting process (one loopback listener for
// all) has been reached, with no dead listeners and with 1 % of the jobs'
// processes gone (their checks wait 1 and 2 seconds between attempts). The
// counter "threads" is the process's running threads during the round.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "QuietServices.h"
#include "runtime/model/Machine.h"
#include "runtime/sync/Thread.h"
#include "schedd/HeartbeatTimer.h"
#include "schedd/LmJob.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddModel.h"

namespace {
constexpr int kJobs = 10000;

// Binds to port 0, so the kernel picks a free loopback port, and getsockname writes that port back
// into a. The caller owns the returned descriptor; on a bind or getsockname failure it is already
// closed and -1 comes back.
int boundSocket(sockaddr_in &a) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The submitting processes that still listen: accepts and counts.
struct Listener {
    int fd = -1, port = 0;
    std::atomic<long> accepted{0};
    std::thread server;
    Listener() {
        sockaddr_in a;
        fd = boundSocket(a);
        // On failure port stays 0 and no thread starts, which is why the destructor tests
        // joinable().
        if (fd < 0 || listen(fd, 4096) != 0) return;
        port = ntohs(a.sin_port);
        server = std::thread([this] {
            for (;;) {
                int c = accept(fd, nullptr, nullptr);
                if (c < 0) return;
                close(c);
                accepted.fetch_add(1);
            }
        });
    }
    ~Listener() {
        // Closing alone need not wake a thread blocked in accept; the shutdown makes accept fail,
        // the loop returns and join can finish.
        shutdown(fd, SHUT_RDWR);
        close(fd);
        if (server.joinable()) server.join();
    }
};

// The port was bound but never listened on, so once it is closed a connection to it is refused.
// Returns 0 if no socket could be bound.
int deadPort() {
    sockaddr_in a;
    int fd = boundSocket(a);
    if (fd < 0) return 0;
    close(fd);
    return ntohs(a.sin_port);
}

void BM_HeartbeatRound(benchmark::State &state) {
    installScheddModel();
    Machine::add_machine(string("127.0.0.1"));
    QuietServices services;
    Listener api;
    // The argument is a percentage: 1 gives 1 * 10000 / 100 = 100 jobs, and those are the first
    // 100 indices below.
    const int dead = static_cast<int>(state.range(0)) * kJobs / 100;
    const int gone = deadPort();
    std::atomic<int> completed{0};
    std::vector<ScheddJob *> records;
    std::vector<std::unique_ptr<HeartbeatTimer>> timers;
    for (int i = 0; i < kJobs; ++i) {
        auto *job = static_cast<LmJob *>(Job::createJob());
        job->get_ref("bench");
        job->setScheddHost("bench.example");
        job->setNumber(i + 1);
        job->setId(string::format("bench.example.%d", i + 1));
        job->setSubmitHost("127.0.0.1");
        job->setApiPort(i < dead ? gone : api.port);
        auto *record = new ScheddJob(job, services);
        record->get_ref("bench");
        job->rel_ref("bench");
        records.push_back(record);
        timers.push_back(std::make_unique<HeartbeatTimer>(
            record, [&completed](const string &, int64_t) { return ++completed, 0; }));
        timers.back()->update_interval(3600000);
    }
    int threads = 0;
    for (auto _ : state) {
        // Taken before the first wakeup, so early connections count. Dead jobs never reach the
        // listener: with 100 of them the round waits for 9900 more accepts, and waiting for 10000
        // would not end.
        const long target = api.accepted.load() + (kJobs - dead);
        for (auto &t : timers) t->wakeup();
        while (api.accepted.load() < target) {
            // Sampled about once a millisecond; the maximum carries over all iterations.
            threads = std::max(threads, Thread::active_thread_count());
            usleep(1000);
        }
    }
    state.counters["threads"] = threads;
    // The rounds do not wait for dead jobs, so checks still between attempts are missing from this
    // count.
    state.counters["dead_completed"] = completed.load();
    // The timers were built on raw record pointers, so they go before the records are released.
    timers.clear();
    for (ScheddJob *r : records) r->rel_ref("bench");
}
BENCHMARK(BM_HeartbeatRound)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
