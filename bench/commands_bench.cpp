// The administration commands as real processes against real daemons:
// - ZqrstatusOf1000Machines: zqrstatus from start to exit (its short table
//   and summary to /dev/null) against the resource manager holding 1,000
//   reported machines.
// - AcctMrgOfAMillionRecords: zqracctmrg merging a job history of
//   1,000,000 records from the real job-queue daemon; bytes per second.
//
// TARVEX_BENCH_DIR names the directory the sites are made in (default
// /var/tmp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/base/Log.h"
#include "runtime/model/Job.h"
#include "runtime/model/QueryParms.h"
#include "runtime/process/Process.h"
#include "runtime/store/HistoryStream.h"
#include "runtime/sync/Semaphore.h"
#include "schedd/ScheddModel.h"
#include "testing/ReportClient.h"
#include "testing/ReservedPort.h"
#include "testing/ResMgrQueryClient.h"
#include "testing/SubmitStandinSite.h"

namespace {
constexpr int kMachines = 1000;
constexpr int kRecords = 1000000;
// kRecords has to stay a multiple of this: the history is built from kRecords / kRecordsPerBlock
// whole copies, here 1,000,000 / 1,000 = 1,000, and integer division would drop a remainder.
constexpr int kRecordsPerBlock = 1000;

// An empty variable counts as unset, so both give /var/tmp.
std::string benchBase() {
    const char *base = std::getenv("TARVEX_BENCH_DIR");
    return base && *base ? base : "/var/tmp";
}

// Makes a new directory with a unique name under the base and returns its path, or an empty string
// when mkdtemp fails. mkdtemp overwrites the six X's in place, hence the writable, NUL-terminated
// copy of the pattern.
std::string scratch(const char *tag) {
    std::string pattern = benchBase() + "/tarvex-" + tag + "-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

std::string addressOf(int i) {
    return "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
}

// Runs a command with the configuration, its output to /dev/null; its exit
// status.
int runQuietly(const char *program, const std::vector<std::string> &args, const std::string &config) {
    const pid_t child = fork();
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        // The child leaves only through execve or _exit, so it never runs on into the benchmark's
        // own code or its exit handlers. 126 means the output could not be redirected, 127 that
        // the program could not be executed.
        if (null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(126);
        std::vector<char *> a = {const_cast<char *>(program)};
        for (const std::string &s : args) a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        const std::string env0 = "TARV_CONFIG=" + config;
        // The environment is built afresh, so the command sees these two variables and nothing of
        // the caller's settings.
        char *env[] = {const_cast<char *>(env0.c_str()), const_cast<char *>("PATH=/usr/bin:/bin"),
                       nullptr};
        execve(program, a.data(), env);
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return -1;
    // Death by a signal gives -1, as do a failed fork and a failed wait, so callers need only test
    // for 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The resource manager of a site of kMachines machines, each reported.
class StatusSite {
  public:
    StatusSite() : dir(scratch("zqrstatus-bench")) {
        mkdir((dir + "/spool").c_str(), 0700);
        mkdir((dir + "/comm").c_str(), 0755);
        std::ofstream(dir + "/Tarv.cfg") << "TarvConfig = Tarv_config\n";
        std::ofstream admin(dir + "/Tarv_admin");
        admin << "localhost: type = machine\n    alias = $(HOST)\n";
        for (int i = 0; i < kMachines; ++i) admin << addressOf(i) << ": type = machine\n";
        // Closed here so that the buffered machine list is on disk before the daemon is spawned;
        // the unnamed streams flush at the end of their own statements.
        admin.close();
        std::ofstream(dir + "/Tarv_config")
            << "SPOOL = " << dir << "/spool\nRESOURCE_MGR_LOG = " << dir << "/ResLog\n"
            << "ADMIN_FILE = " << dir << "/Tarv_admin\nCOMM = " << dir << "/comm\n"
            << "RESOURCE_MGR_PORT = " << ports_[0].port() << "\n"
            << "SCHEDD_STREAM_PORT = " << ports_[1].port() << "\n"
            << "MASTER_STREAM_PORT = " << ports_[2].port() << "\n"
            << "TARV_ADMIN = root\nRESOURCE_MGR_LIST = localhost\nMACHINE_AUTHENTICATION_OFF = true\n";
        std::vector<string> env = {("TARV_CONFIG=" + dir + "/Tarv.cfg").c_str(), "PATH=/usr/bin:/bin"};
        process_.spawnve(&exited_, TARV_RESOURCE_MGR, {"Tarv_resource_mgr", "-f"}, env);
        // Tries to connect every 10 ms, up to 3,000 times (about 30 s plus the attempts
        // themselves). Running out is not an error here; ready() depends on the reports and the
        // query below.
        for (int i = 0; i < 3000 && !standin::ReportClient("127.0.0.1", "127.0.0.1", ports_[0].port()).connected(); ++i)
            usleep(10000);
        for (int i = 0; i < kMachines; ++i) {
            standin::MachineShape shape{addressOf(i)};
            // Cycles through 1 to 8 CPUs: machine 7 has 8, machine 8 has 1 again.
            shape.cpus = 1 + i % 8;
            standin::ReportClient c(addressOf(i), "127.0.0.1", ports_[0].port());
            // reported_ stands last so that an earlier failure does not stop later machines from
            // reporting; one failure still keeps it false for good.
            reported_ = c.scheddInfo(shape) && c.startdInfo(shape) && reported_;
        }
        QueryParms all;
        all.userName = string("root");
        all.flags = QueryParms::ALL;
        standin::ResMgrAddress local{dir + "/comm/resd_unix_stream", "", "", 0};
        bool seen = false;
        // Accepted reports are not taken as enough: the query is repeated, 20 ms apart, until it
        // returns all 1,000 machines or 1,000 tries are used up.
        for (int i = 0; i < 1000 && !(seen = standin::queryMachines(local, all).names.size() >= kMachines); ++i)
            usleep(20000);
        reported_ = reported_ && seen;
    }
    ~StatusSite() {
        // The daemon is stopped before its spool, log and socket directories are removed from
        // under it.
        process_.kill(SIGKILL);
        process_.waitForExit(20000);
        std::filesystem::remove_all(dir);
    }
    bool ready() const { return reported_; }
    std::string config() const { return dir + "/Tarv.cfg"; }

    std::string dir;

  private:
    standin::ReservedPort ports_[3];
    Process process_;
    Event exited_;
    // Starts true because the constructor only ever ANDs results into it.
    bool reported_ = true;
};

void ZqrstatusOf1000Machines(benchmark::State &state) {
    // Built once outside the loop, so starting the daemon and reporting the machines are not
    // timed.
    StatusSite site;
    if (!site.ready()) {
        state.SkipWithError("the machines were not all reported");
        return;
    }
    for (auto _ : state)
        if (runQuietly(ZQRSTATUS, {}, site.config()) != 0) state.SkipWithError("zqrstatus failed");
}
// Real time is used because the work is done in child and daemon processes, whose CPU time would
// not show in this process's own.
BENCHMARK(ZqrstatusOf1000Machines)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void AcctMrgOfAMillionRecords(benchmark::State &state) {
    struct Sink : Printer {
        void write(const char *, int) override {}
    };
    Printer::setDefPrinter(new Sink);
    installScheddModel();
    standin::SubmitSite site("acctmrg-bench", benchBase());
    const std::string history = site.dir() + "/history", global = site.dir() + "/global";
    mkdir(global.c_str(), 0755);
    site.configure("TARV_ADMIN = root\nACCT = A_ON\nHISTORY = " + history + "\nGLOBAL_HISTORY = " + global + "\n");
    // One block of real records, repeated to the million.
    std::string block;
    {
        const std::string one = site.dir() + "/block";
        auto stream = HistoryStream::open(one.c_str(), 0600);
        // If the stream did not open, no record is written and the block stays empty, which the
        // check before the loop catches.
        for (int n = 1; stream && n <= kRecordsPerBlock; ++n) {
            Job *job = Job::createNew("bench");
            job->setScheddHost("benchhost");
            job->setNumber(n);
            stream->append(*job);
            job->rel_ref("bench");
        }
        // The stream is destroyed before the file is read back, so the block is taken from a
        // finished file.
        stream.reset();
        std::ifstream in(one, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        block = bytes.str();
    }
    auto daemon = standin::startScheddOn(TARV_SCHEDD, site);
    if (block.empty() || !standin::waitUntilAnswering(site, 20000)) {
        state.SkipWithError("no history or no daemon");
        return;
    }
    int64_t moved = 0;
    for (auto _ : state) {
        // Each iteration gets an empty global directory and a full, rewritten history, whatever
        // the previous merge left behind; none of this preparation is timed.
        state.PauseTiming();
        std::filesystem::remove_all(global);
        mkdir(global.c_str(), 0755);
        {
            // The enclosing braces close the file, flushing its last bytes before the timer
            // resumes and the command runs.
            std::ofstream out(history, std::ios::binary | std::ios::trunc);
            for (int i = 0; i < kRecords / kRecordsPerBlock; ++i) out << block;
        }
        state.ResumeTiming();
        if (runQuietly(ZQRACCTMRG, {"-h", "localhost"}, site.dir() + "/Tarv.cfg") != 0)
            state.SkipWithError("zqracctmrg failed");
        moved += static_cast<int64_t>(block.size()) * (kRecords / kRecordsPerBlock);
    }
    // kIsRate divides the total over both iterations by the measured time, which is real time
    // without the paused parts.
    state.counters["bytes_per_s"] = benchmark::Counter(static_cast<double>(moved), benchmark::Counter::kIsRate);
    Printer::setDefPrinter(nullptr);
}
BENCHMARK(AcctMrgOfAMillionRecords)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
