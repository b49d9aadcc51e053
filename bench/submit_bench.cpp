// Job arrival against a real job-queue daemon process:
// - Submit: acknowledged jobs per second when --jobs one-step jobs (one
//   executable and a command file, 2 KB each) are submitted through the
//   whole GetJobid + JobArrived exchange by 8 and by 64 concurrent
//   submitters; the daemon's job queue is read back afterwards, so every
//   acknowledged job is counted only when it is stored.
// - ArrivalAlone: the latency of one durable arrival's spool files done
//   alone on the bench's file system, the floor each submitter that waits
//   for its answer meets.
// - Restart: seconds from starting the daemon on a queue of --queued jobs
//   (written with JobQueue directly, their spool files beside them) until
//   it answers GetJobid, the daemon's resident set per queued job, and
//   the seconds from SIGTERM to its exit on that queue.
// Syncs per job: every fsync, fdatasync and syncfs the daemon issues while
// the jobs arrive, counted by perf on the kernel's syscall tracepoints (no
// tracer stops the daemon); without perf the counter is -1. Beside it, per
// job: the daemon's waits for a lock (kernel locks found taken, futex waits
// of a mutex, futex waits on a condition: semaphores and shared syncs), its
// CPU time, the bytes it handed to write calls (the spool files, the queue's
// journal and checkpoints), and the submit exchange's round trips (the
// answers a submitter waited for).
//
// Options before the benchmark library's own: --jobs=N (default 20000),
// --submitters=N[,N...] (default 8,64),
// --queued=N[,N...] (default 20000,100000), --keep-queues=DIR (each filled
// spool is kept as DIR/queued-N, and a spool kept there is used again
// instead of filling one: filling 100,000 jobs takes a minute or more).
// TARVEX_BENCH_DIR names the directory the sites are made in (default
// /var/tmp); TARVEX_BENCH_SCHEDD another daemon binary to run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/model/Job.h"
#include "runtime/net/Socket.h"
#include "runtime/store/JobQueue.h"
#include "schedd/ScheddModel.h"
#include "testing/SubmitStandin.h"
#include "testing/SubmitStandinSite.h"
#include "testing/SyncCounter.h"

namespace {
using Clock = std::chrono::steady_clock;

constexpr size_t kFileBytes = 2048;
constexpr long kStartMs = 120000;
// A start on a large queue may take minutes; the wait stays bounded.
constexpr long kRestartMs = 900000;
constexpr int kFillers = 32;

int jobsToSubmit = 20000;
std::vector<int> submitterCounts = {8, 64};
std::vector<int> queueSizes = {20000, 100000};
std::string keptQueues;

// TARVEX_BENCH_SCHEDD names another daemon binary to measure (default the
// one built beside the bench), so that two builds alternate in one window.
const char *scheddBinary() {
    const char *other = std::getenv("TARVEX_BENCH_SCHEDD");
    return other && *other ? other : TARV_SCHEDD;
}

std::string benchBase() {
    const char *base = std::getenv("TARVEX_BENCH_DIR");
    return base && *base ? base : "/var/tmp";
}

standin::JobShape benchShape() {
    standin::JobShape shape;
    const char *user = std::getenv("USER");
    shape.owner = user && *user ? user : "root";
    if (geteuid() == 0) shape.owner = "root";
    shape.executableSizes = {kFileBytes};
    shape.jcfSize = kFileBytes;
    return shape;
}

// User and system CPU seconds of a process so far, or -1.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t end = text.rfind(')');
    if (end == std::string::npos) return -1;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    // After the name: state is field 3; utime and stime are 14 and 15.
    for (int i = 3; i < 14 && fields >> field; ++i) {
    }
    long utime = 0, stime = 0;
    if (!(fields >> utime >> stime)) return -1;
    return static_cast<double>(utime + stime) / sysconf(_SC_CLK_TCK);
}

// Bytes a process has handed to write calls so far (spool files, queue
// journal, checkpoints), or -1.
long long bytesWritten(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    std::string field;
    long long value = -1;
    while (in >> field >> value)
        if (field == "wchar:") return value;
    return -1;
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds from SIGTERM until the daemon has ended, or -1 when it did not
// end cleanly. The end is seen through a descriptor of its pid: this
// process's reaper looks at its children only once a second, which would
// add up to a second to the figure.
double stopByTerm(standin::SiteProgram &daemon, long timeoutMs) {
    int fd = static_cast<int>(syscall(SYS_pidfd_open, daemon.pid(), 0));
    Clock::time_point term = Clock::now();
    daemon.signal(SIGTERM);
    double seconds = -1;
    struct pollfd p = {fd, POLLIN, 0};
    if (fd >= 0 && poll(&p, 1, static_cast<int>(timeoutMs)) == 1) seconds = secondsSince(term);
    if (fd >= 0) close(fd);
    return daemon.exitCode(timeoutMs) == 0 ? seconds : -1;
}

// The jobs the daemon's queue holds (the daemon stopped), or -1.
int storedJobs(const standin::SubmitSite &site) {
    installScheddModel();
    JobQueue queue(
        site.queuePath().c_str(), O_RDONLY, 0, [](const char *) {}, JobQueue::JOB_QUEUE);
    return queue.scan([](Job *job) {
        job->deallocate();
        return 0;
    });
}

std::unique_ptr<standin::SiteProgram> startCm(const standin::SubmitSite &site) {
    std::string events = site.dir() + "/cm-events";
    auto cm = std::make_unique<standin::SiteProgram>(
        CM_STANDIN,
        std::vector<string>{"cm_standin", standin::kSiteCmAddress,
                            std::to_string(site.negotiatorPort()).c_str(),
                            std::to_string(site.collectorPort()).c_str(), events.c_str()});
    standin::waitForLines(events, "ready", 1, kStartMs);
    return cm;
}

void Submit(benchmark::State &state) {
    const int submitters = static_cast<int>(state.range(0));
    standin::SubmitSite site("submit-bench", benchBase());
    site.configure("", "0");
    if (!site.ready()) {
        state.SkipWithError("cannot make the site");
        return;
    }
    auto cm = startCm(site);
    auto daemon = standin::startScheddOn(scheddBinary(), site);
    if (!standin::waitUntilAnswering(site, kStartMs)) {
        state.SkipWithError("the daemon does not answer");
        return;
    }
    long rssBefore = standin::residentKb(daemon->pid());
    const standin::JobShape shape = benchShape();
    standin::SyncCounter syncs(daemon->pid(), standin::SyncCounter::kWaits);
    const long answersBefore = standin::answersAwaited();
    const double cpuBefore = cpuSeconds(daemon->pid());
    const long long writtenBefore = bytesWritten(daemon->pid());
    std::atomic<int> acknowledged{0}, refused{0};
    for (auto _ : state) {
        std::atomic<int> left{jobsToSubmit};
        std::vector<std::thread> threads;
        for (int t = 0; t < submitters; ++t)
            threads.emplace_back([&] {
                while (left.fetch_sub(1) > 0) {
                    if (standin::submitOnce(site.unixPath(), shape).stored())
                        ++acknowledged;
                    else
                        ++refused;
                }
            });
        for (std::thread &t : threads) t.join();
    }
    long rssAfter = standin::residentKb(daemon->pid());
    const double cpuUsed = cpuSeconds(daemon->pid()) - cpuBefore;
    const long long written = bytesWritten(daemon->pid()) - writtenBefore;
    const long answers = standin::answersAwaited() - answersBefore;
    long syncCalls = syncs.stop();
    double termSeconds = stopByTerm(*daemon, kStartMs);
    if (termSeconds < 0) state.SkipWithError("the daemon did not stop cleanly");
    int stored = storedJobs(site);
    if (stored < acknowledged.load()) state.SkipWithError("acknowledged jobs are missing");
    state.counters["acknowledged_per_s"] =
        benchmark::Counter(acknowledged.load(), benchmark::Counter::kIsRate);
    state.counters["refused"] = refused.load();
    state.counters["stored"] = stored;
    state.counters["sigterm_to_exit_s"] = termSeconds;
    if (acknowledged.load() > 0) {
        state.counters["rss_growth_kB_per_job"] =
            static_cast<double>(rssAfter - rssBefore) / acknowledged.load();
        const double jobs = acknowledged.load();
        auto perJob = [jobs](long n) { return n < 0 ? -1.0 : static_cast<double>(n) / jobs; };
        state.counters["syncs_per_job"] = perJob(syncCalls);
        state.counters["kernel_lock_waits_per_job"] = perJob(syncs.kernelLockWaits());
        state.counters["mutex_waits_per_job"] = perJob(syncs.mutexWaits());
        state.counters["condition_waits_per_job"] = perJob(syncs.conditionWaits());
        state.counters["round_trips_per_job"] = static_cast<double>(answers) / jobs;
        state.counters["cpu_ms_per_job"] = cpuBefore < 0 ? -1.0 : 1000 * cpuUsed / jobs;
        state.counters["written_kB_per_job"] =
            writtenBefore < 0 ? -1.0 : static_cast<double>(written) / 1024 / jobs;
    }
}

// Writes n jobs of the benchmark's shape, numbered from 1, with their
// spool files, as the daemon would have stored them.
bool fillQueue(const standin::SubmitSite &site, int n) {
    installScheddModel();
    JobQueue queue(
        site.queuePath().c_str(), O_RDWR | O_CREAT, 0660, [](const char *) {}, JobQueue::JOB_QUEUE);
    const standin::JobShape shape = benchShape();
    const std::string host = Socket::localHostName().c_str();
    std::atomic<int> next{1}, failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kFillers; ++t)
        threads.emplace_back([&] {
            for (int number = next++; number <= n; number = next++) {
                Job *job = standin::buildJob(shape, host, number);
                if (queue.store(*job, 0) != 0) ++failures;
                job->rel_ref("standin job");
                char name[64];
                snprintf(name, sizeof name, "/job%06d.jcf", number);
                std::ofstream(site.spool() + name)
                    << standin::jobCommandFileText(number, shape.jcfSize);
                snprintf(name, sizeof name, "/job%06d.ickpt.0", number);
                std::vector<char> bytes = standin::executableBytes(number, 0, kFileBytes);
                std::ofstream(site.spool() + name).write(bytes.data(), bytes.size());
            }
        });
    for (std::thread &t : threads) t.join();
    return failures.load() == 0 && queue.setCluster(n) == 0;
}

// Seconds until the daemon started on the site answers GetJobid, with its
// resident set then (kB); negative when it did not answer. With termSeconds
// the daemon is stopped by SIGTERM and the seconds to its exit are given
// there (negative when it did not stop cleanly); otherwise it is killed.
double timedStart(const standin::SubmitSite &site, long &rssKb, double *termSeconds = nullptr) {
    Clock::time_point start = Clock::now();
    auto daemon = standin::startScheddOn(scheddBinary(), site);
    if (!standin::waitUntilAnswering(site, kRestartMs, 500)) return -1;
    double seconds = secondsSince(start);
    rssKb = standin::residentKb(daemon->pid());
    if (termSeconds) {
        *termSeconds = stopByTerm(*daemon, kRestartMs);
    } else {
        daemon->killHard(kStartMs);
    }
    return seconds;
}

void Restart(benchmark::State &state) {
    const int queued = static_cast<int>(state.range(0));
    standin::SubmitSite site("restart-bench", benchBase());
    site.configure("", "0");
    if (!site.ready()) {
        state.SkipWithError("cannot make the site");
        return;
    }
    long emptyRss = 0, fullRss = 0;
    if (timedStart(site, emptyRss) < 0) {
        state.SkipWithError("the daemon does not answer on an empty queue");
        return;
    }
    Clock::time_point fillStart = Clock::now();
    namespace fs = std::filesystem;
    const fs::path kept =
        keptQueues.empty() ? fs::path() : fs::path(keptQueues) / ("queued-" + std::to_string(queued));
    std::error_code failed;
    if (!kept.empty() && fs::is_directory(kept)) {
        fs::remove_all(site.spool(), failed);
        if (!failed) fs::copy(kept, site.spool(), fs::copy_options::recursive, failed);
        if (failed) {
            state.SkipWithError("cannot copy the kept queue");
            return;
        }
    } else if (!fillQueue(site, queued)) {
        state.SkipWithError("cannot fill the queue");
        return;
    } else if (!kept.empty()) {
        fs::create_directories(kept.parent_path(), failed);
        if (!failed) fs::copy(site.spool(), kept, fs::copy_options::recursive, failed);
        if (failed) fprintf(stderr, "cannot keep the queue in %s\n", kept.c_str());
    }
    double fillSeconds = secondsSince(fillStart);
    // The copy (or fill) leaves the queue's pages to be written back; that
    // writeback is the bench's, so it is done before the timed starts.
    int spoolFd = open(site.spool().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (spoolFd < 0 || syncfs(spoolFd) != 0) {
        if (spoolFd >= 0) close(spoolFd);
        state.SkipWithError("cannot write the queue back before the starts");
        return;
    }
    close(spoolFd);
    double best = -1, bestTerm = -1, worst = -1, worstTerm = -1;
    for (auto _ : state) {
        double term = -1;
        double seconds = timedStart(site, fullRss, &term);
        if (seconds < 0) {
            state.SkipWithError("the daemon does not answer on the full queue");
            return;
        }
        if (term < 0) {
            state.SkipWithError("the daemon did not stop cleanly on the full queue");
            return;
        }
        if (bestTerm < 0 || term < bestTerm) bestTerm = term;
        worstTerm = std::max(worstTerm, term);
        state.SetIterationTime(seconds);
        if (best < 0 || seconds < best) best = seconds;
        worst = std::max(worst, seconds);
    }
    state.counters["best_restart_s"] = best;
    state.counters["worst_restart_s"] = worst;
    state.counters["best_sigterm_to_exit_s"] = bestTerm;
    state.counters["worst_sigterm_to_exit_s"] = worstTerm;
    state.counters["fill_s"] = fillSeconds;
    state.counters["rss_empty_kB"] = static_cast<double>(emptyRss);
    state.counters["rss_full_kB"] = static_cast<double>(fullRss);
    state.counters["rss_kB_per_job"] = static_cast<double>(fullRss - emptyRss) / queued;
}

// The floor one submitter waiting for each answer meets on this disk: one
// durable arrival done alone, as the daemon stores a job's spool files
// (both files created unnamed in one directory of the bench's file system,
// 2 KB written to each, a sync of the file system, both linked under their
// names, a sync of the file system again), without the exchange, the
// record or any other thread. The median and the 90th percentile of the
// whole and each part's median, in microseconds.
// A sync as the daemon's spool commit runs it: the file system's, then the
// directory's fsync, whose flush of the disk's cache covers the inodes the
// file system wrote after its own flush.
bool syncDurably(int dirFd) {
    return syncfs(dirFd) == 0 && fsync(dirFd) == 0;
}

void ArrivalAlone(benchmark::State &state) {
    const std::string dir = benchBase() + "/arrival-alone-" + std::to_string(getpid());
    std::filesystem::remove_all(dir);
    if (!std::filesystem::create_directory(dir)) {
        state.SkipWithError("cannot make the directory");
        return;
    }
    const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const std::string bytes(kFileBytes, 'x');
    enum Part { kCreate, kWrite, kDataSync, kLink, kNameSync, kWhole, kParts };
    std::vector<double> times[kParts];
    int job = 0;
    bool failed = dirFd < 0;
    for (auto _ : state) {
        if (failed) break;
        Clock::time_point at[kParts + 1];
        at[0] = Clock::now();
        int fds[2];
        for (int &fd : fds) fd = open(dir.c_str(), O_TMPFILE | O_RDWR, 0700);
        at[1] = Clock::now();
        for (int fd : fds)
            failed |= fd < 0 ||
                      write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size());
        at[2] = Clock::now();
        failed |= !syncDurably(dirFd);
        at[3] = Clock::now();
        for (int i = 0; i < 2 && !failed; ++i) {
            const std::string self = "/proc/self/fd/" + std::to_string(fds[i]);
            const std::string name = dir + "/job" + std::to_string(job) + "." + std::to_string(i);
            failed |=
                linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0;
        }
        at[4] = Clock::now();
        failed |= !syncDurably(dirFd);
        at[5] = Clock::now();
        for (int fd : fds)
            if (fd >= 0) close(fd);
        ++job;
        for (int part = 0; part < kWhole; ++part)
            times[part].push_back(
                std::chrono::duration<double, std::micro>(at[part + 1] - at[part]).count());
        times[kWhole].push_back(std::chrono::duration<double, std::micro>(at[5] - at[0]).count());
    }
    if (dirFd >= 0) close(dirFd);
    std::filesystem::remove_all(dir);
    if (failed) {
        state.SkipWithError("an arrival's create, write, link or sync failed");
        return;
    }
    auto quantile = [](std::vector<double> v, double q) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[static_cast<size_t>(q * (v.size() - 1))];
    };
    const char *names[kParts] = {"create_us", "write_us",     "data_sync_us",
                                 "link_us",   "name_sync_us", "whole_us"};
    for (int part = 0; part < kParts; ++part)
        state.counters[names[part]] = quantile(times[part], 0.5);
    state.counters["whole_p90_us"] = quantile(times[kWhole], 0.9);
}

void registerBenchmarks() {
    auto *submit = benchmark::RegisterBenchmark("Submit", Submit);
    for (int n : submitterCounts) submit->Arg(n);
    submit->ArgName("submitters")
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ArrivalAlone", ArrivalAlone)
        ->Iterations(2000)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    auto *restart = benchmark::RegisterBenchmark("Restart", Restart);
    for (int n : queueSizes) restart->Arg(n);
    restart->ArgName("queued")->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
}

// A comma-separated list of positive numbers into out; false on a bad one.
bool takeList(const std::string &list, std::vector<int> &out) {
    out.clear();
    for (size_t at = 0; at <= list.size();) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        int n = atoi(list.substr(at, comma - at).c_str());
        if (n < 1) return false;
        out.push_back(n);
        at = comma + 1;
    }
    return true;
}

// Takes this benchmark's own options out of argv; false on a bad one.
bool takeOptions(int &argc, char **argv) {
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--jobs=", 7) == 0) {
            jobsToSubmit = atoi(argv[i] + 7);
            if (jobsToSubmit < 1) return false;
        } else if (strncmp(argv[i], "--keep-queues=", 14) == 0) {
            keptQueues = argv[i] + 14;
            if (keptQueues.empty()) return false;
        } else if (strncmp(argv[i], "--queued=", 9) == 0) {
            if (!takeList(argv[i] + 9, queueSizes)) return false;
        } else if (strncmp(argv[i], "--submitters=", 13) == 0) {
            if (!takeList(argv[i] + 13, submitterCounts)) return false;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    return true;
}
}  // namespace

int main(int argc, char **argv) {
    if (!takeOptions(argc, argv)) {
        fprintf(stderr,
                "usage: %s [--jobs=N] [--submitters=N[,N...]] [--queued=N[,N...]] "
                "[--keep-queues=DIR] [benchmark options]\n",
                argv[0]);
        return 2;
    }
    registerBenchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
