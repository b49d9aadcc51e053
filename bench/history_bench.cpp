// The job-queue daemon's history: synced job records appended per second
// (each the job of a three-step job with the finished step only), by one
// writer and by many at once (the steps of many jobs finishing together,
// whose records share syncs), and the
// history transfer's throughput, a 1 GB file sent with the file transfer over a
// Unix socket pair and written out at the other end. TARVEX_BENCH_DIR
// names the directory (default /var/tmp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "runtime/store/FileDesc.h"
#include "runtime/store/NetFile.h"
#include "runtime/stream/ZqStream.h"
#include "schedd/HistoryFile.h"
#include "schedd/LmJob.h"
#include "schedd/LmStep.h"
#include "schedd/ScheddModel.h"

namespace {

std::string benchDirectory() {
    const char *base = std::getenv("TARVEX_BENCH_DIR");
    std::string pattern = std::string(base && *base ? base : "/var/tmp") + "/tarvex-hist-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) ? buf.data() : "";
}

struct Directory {
    std::string path = benchDirectory();
    ~Directory() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};

struct Owner : HistoryOwner {
    bool accountingOn(unsigned) override { return true; }
    void accountingOff(unsigned) override {}
    bool shuttingDown() override { return false; }
    void mailAdministrators(const string &, const string &) override {}
};

// A three-step job; its second step is the one recorded.
LmJob *threeStepJob(int number) {
    auto *job = static_cast<LmJob *>(Job::createJob());
    job->get_ref("bench");
    job->setScheddHost("bench.example");
    job->setNumber(number);
    for (int i = 0; i < 3; ++i) {
        Step *step = Step::createStep();
        step->setNumber(i);
        job->addStep(step);
    }
    return job;
}

Step *secondStep(LmJob *job) {
    JobStep::Cursor at = nullptr;
    job->getFirstJobStep(at);
    return job->getNextJobStep(at);
}

void BM_HistoryRecordsSynced(benchmark::State &state) {
    installScheddModel();
    Directory dir;
    Owner owner;
    JobHistoryFile file(owner, string((dir.path + "/history").c_str()));
    LmJob *job = threeStepJob(1);
    Step *second = secondStep(job);
    for (auto _ : state)
        if (!file.append(second)) state.SkipWithError("append failed");
    state.SetItemsProcessed(state.iterations());
    job->rel_ref("bench");
}
BENCHMARK(BM_HistoryRecordsSynced)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Each thread appends the records of its own job's step; the counter
// "syncs" is the syncs run per record.
void BM_HistoryRecordsSyncedConcurrently(benchmark::State &state) {
    static Directory *dir = nullptr;
    static Owner owner;
    static JobHistoryFile *file = nullptr;
    if (state.thread_index() == 0) {
        installScheddModel();
        dir = new Directory;
        file = new JobHistoryFile(owner, string((dir->path + "/history").c_str()));
    }
    LmJob *job = nullptr;
    Step *step = nullptr;
    for (auto _ : state) {
        if (!job) {
            job = threeStepJob(state.thread_index() + 1);
            step = secondStep(job);
        }
        if (!file->append(step)) state.SkipWithError("append failed");
    }
    state.SetItemsProcessed(state.iterations());
    if (job) job->rel_ref("bench");
    if (state.thread_index() == 0) {
        state.counters["syncs"] = benchmark::Counter(
            static_cast<double>(file->syncCount()),
            benchmark::Counter::kAvgIterations);
        delete file;
        delete dir;
    }
}
BENCHMARK(BM_HistoryRecordsSyncedConcurrently)
    ->Threads(8)
    ->Threads(32)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_HistoryTransfer(benchmark::State &state) {
    Directory dir;
    const long long bytes = state.range(0) << 20;
    const std::string path = dir.path + "/history";
    {
        std::vector<char> block(1 << 20, 'h');
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        for (long long n = 0; n < bytes; n += block.size()) writeAll(fd, block.data(), block.size());
        ::close(fd);
    }
    for (auto _ : state) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
            state.SkipWithError("socketpair");
            break;
        }
        std::thread receiver([&] {
            auto in = NetRecordStream::overDescriptor(pair[1], 64 * 1024);
            FileDesc out(::open((path + ".copy").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
            in->decode();
            // A receiver that fails closes its end, so the sender ends too.
            if (!in->skiprecord() || NetFile(string("copy"), out, *in).receiveFile() < 0)
                ::shutdown(pair[1], SHUT_RDWR);
        });
        {
            auto out = NetRecordStream::overDescriptor(pair[0], 64 * 1024);
            auto file = FileDesc::open(path.c_str(), O_RDONLY);
            NetFile(string("history"), *file, *out).sendFile();
        }
        receiver.join();
        ::close(pair[0]);
        ::close(pair[1]);
    }
    state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_HistoryTransfer)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
