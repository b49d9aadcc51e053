// The configuration image of a 10,000-machine, 1,000-class configuration:
// the image built and written into a System V segment (the loader's
// refresh, target 200 ms), the segment attached, copied and decoded by a
// daemon (target 50 ms), the raw exchange with a configuration service
// (the eight buffers fetched over loopback and decoded, target 100 ms),
// and the configuration read from the files and from the SQLite database
// through ODBC (target: the database at most twice the files). The
// segment, the service and the database are gone at the end.
#include <benchmark/benchmark.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "configurator/RawBuffers.h"
#include "configurator/RawConfigOutboundConfiguratorTx.h"
#include "runtime/base/Log.h"
#include "runtime/config/AdminFile.h"
#include "runtime/config/ConfigFiles.h"
#include "runtime/config/ConfigReport.h"
#include "runtime/config/ShmImage.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/config/ZqShmConfig.h"
#include "runtime/db/ConfigTables.h"
#include "testing/OdbcSite.h"
#include "testing/ReservedPort.h"

namespace {
constexpr int kMachines = 10000;
constexpr int kClasses = 1000;
constexpr int kGroups = 50;

// A quiet log: the benchmark measures the work, not the writing of lines.
class NullPrinter : public Printer {
  protected:
    void write(const char *, int) override {}
};

// One shared fixture for all benchmarks. The constructor's order matters: the files must exist
// before the master record is read, load() copies that record, and both the shared image and the
// service's raw buffers are encoded from the loaded source.
struct Site {
    std::string dir;
    string master;
    MasterConfig record;
    ZqConfig *source = nullptr;
    ShmImage::Buffers buffers;
    std::unique_ptr<standin::OdbcSite> odbc;
    ZqShmConfig *segment = nullptr;
    standin::ReservedPort port;
    // Stays -1 when the raw buffers cannot be built or fork fails; the destructor tests for a
    // positive value because kill with -1 would signal every process the user may signal.
    pid_t service = -1;

    Site() {
        Printer::setDefPrinter(new NullPrinter);
        char pattern[] = "/tmp/tarvex-image-bench-XXXXXX";
        dir = mkdtemp(pattern);
        std::ofstream(dir + "/Tarv.cfg") << "TarvConfig = Tarv_config\n";
        // The unnamed stream is destroyed at the end of the statement, so the file is complete on
        // disk before anything reads it.
        std::ofstream(dir + "/Tarv_config") << "ADMIN_FILE = $(CONFIG_DIR)/Tarv_admin\n"
                                               "TARV_ADMIN = root\n";
        std::ofstream admin(dir + "/Tarv_admin");
        admin << "default: type = class\n    nice = 3\n";
        for (int i = 0; i < kClasses; ++i)
            admin << "c" << i << ": type = class\n    wall_clock_limit = 10:00\n"
                  << "    class_comment = class number " << i << "\n";
        admin << "default: type = machine_group\n    max_starters = 2\n";
        for (int g = 0; g < kGroups; ++g) admin << "g" << g << ": type = machine_group\n";
        // Machines go round the groups: m137 lands in g37, and each group gets 10000 / 50 = 200
        // machines.
        for (int i = 0; i < kMachines; ++i)
            admin << "m" << i << ": type = machine\n    machine_group = g" << (i % kGroups)
                  << "\n";
        admin << "here: type = cluster\n    local = true\n";
        // This stream has a name and would live to the end of the constructor; without the close,
        // its buffered tail could be missing when load() reads the file below.
        admin.close();
        master = (dir + "/Tarv.cfg").c_str();
        ConfigReport report;
        readMasterConfig(master, record, report);
        source = load(false);
        string error;
        ShmImage::encode(*source, ShmImage::kImageCommand, buffers, error);

        odbc = std::make_unique<standin::OdbcSite>("tarvdb_bench");
        string why;
        // When there is no data source or the pool does not start, the tables are left out and the
        // rest of the site is still built.
        if (odbc->ready() && DBConnectionPool::instance().init("tarvdb_bench", 1, 2, why) == 0) {
            FileKeywords files;
            std::vector<StanzaRecord> stanzas;
            uint64_t stamp = 0;
            // The database is filled from the same two files that load(false) reads, so both load
            // benchmarks work on the same configuration.
            readConfigFiles((dir + "/Tarv_config").c_str(), files, report);
            readAdminFile((dir + "/Tarv_admin").c_str(), stanzas, stamp, report);
            DBConnectionPool::Lease db = DBConnectionPool::instance().take(why);
            ConfigTables::createSchema(*db.get(), why);
            ConfigTables::store(*db.get(), files, stanzas, why);
        }
        // IPC_PRIVATE makes a new segment that no key leads to, so readers have to find it by its
        // id.
        segment = new ZqShmConfig(IPC_PRIVATE, ZqShmConfig::kLoader);
        // Taken once here, so the timed loops do not include it.
        segment->lock();
        startService();
    }
    // The configuration service stand-in, holding the raw buffers.
    void startService() {
        ShmImage::Buffers raw;
        string error;
        if (!RawBuffers::build(*source, raw, error)) return;
        const std::string file = dir + "/raw";
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The file is written and closed before the fork, so the service finds it whole and does
        // not inherit the descriptor.
        RawBuffers::sendToParent(fd, raw, error);
        close(fd);
        service = fork();
        if (service == 0) {
            execl(CONFIG_SERVICE_STANDIN, "config_service_standin", "-p",
                  std::to_string(port.port()).c_str(), "-o", dir.c_str(), "-b", file.c_str(),
                  nullptr);
            // Reached only if execl fails; _exit leaves without running the exit handlers or
            // flushing the stdio buffers copied from the parent.
            _exit(127);
        }
        // Waits at most 3000 x 10 ms = 30 s. The file is opened anew each round because it may not
        // exist yet. If the service never gets ready, the constructor still finishes and the raw
        // exchange reports the failure.
        for (int i = 0; i < 3000; ++i) {
            std::ifstream in(dir + "/events");
            std::stringstream text;
            text << in.rdbuf();
            if (text.str().find("ready") != std::string::npos) return;
            usleep(10000);
        }
    }
    ~Site() {
        if (service > 0) {
            kill(service, SIGTERM);
            // Reaps the child and makes sure it has ended before its directory is removed.
            waitpid(service, nullptr, 0);
        }
        // The id is read first because the object is gone when shmctl needs it. A System V segment
        // outlives its processes until it is removed by id.
        const int id = segment->id();
        delete segment;
        if (id >= 0) shmctl(id, IPC_RMID, nullptr);
        source->deallocate();
        // The pool's connections end before the data source they were opened on.
        DBConnectionPool::instance().terminate();
        odbc.reset();
        (void)!std::system(("rm -rf '" + dir + "'").c_str());
    }

    // Returns a new configuration that the caller releases with deallocate(). The data source name
    // is set on a copy, so the shared record stays as it was read.
    ZqConfig *load(bool fromDatabase) {
        auto *config = new ZqConfig;
        ConfigReport report;
        MasterConfig m = record;
        m.dsn = "tarvdb_bench";
        // Both readers return 0 for success. Aborting keeps a failed load from being timed as a
        // fast one.
        if ((fromDatabase ? config->readDatabase(m, report) : config->readFiles(m, report)) != 0)
            std::abort();
        return config;
    }
};

Site &site() {
    static Site s;
    return s;
}

void BM_ImageBuiltAndWritten(benchmark::State &state) {
    Site &s = site();
    for (auto _ : state) {
        ShmImage::Buffers buffers;
        string error;
        // A failed encode skips the write, and error then holds the text of whichever step failed.
        if (!ShmImage::encode(*s.source, ShmImage::kImageCommand, buffers, error) ||
            s.segment->writeImage(buffers, 1, error) != 0)
            state.SkipWithError(error.c_str());
    }
    // Sized from the buffers the site encoded from the same source, outside the timed loop.
    size_t bytes = 0;
    for (const auto &b : s.buffers) bytes += b.size();
    state.counters["image_bytes"] = static_cast<double>(bytes);
}

void BM_ImageAttachedAndDecoded(benchmark::State &state) {
    Site &s = site();
    string error;
    // Written here too, so that this benchmark has an image to read when a filter runs it alone.
    s.segment->writeImage(s.buffers, 1, error);
    for (auto _ : state) {
        std::unique_ptr<ZqShmConfig> reader(ZqShmConfig::forId(s.segment->id()));
        auto *config = new ZqConfig;
        ConfigReport report;
        // Here 1 means the image was read, unlike the 0 of readFiles and readDatabase.
        if (config->readFromShm(*reader, s.record, report) != 1) state.SkipWithError("not read");
        config->deallocate();
    }
}

void BM_RawExchange(benchmark::State &state) {
    Site &s = site();
    for (auto _ : state) {
        // Fresh buffers each round, so no exchange can decode what an earlier one fetched.
        ShmImage::Buffers raw(RawBuffers::kCount);
        RawConfigOutboundConfiguratorTx tx(raw);
        if (!tx.run("127.0.0.1", s.port.port())) {
            state.SkipWithError("the service did not answer");
            break;
        }
        auto *config = new ZqConfig;
        ConfigStringContainer plain, expandable;
        string why;
        if (!RawBuffers::read(*config, raw, plain, expandable, why)) state.SkipWithError("not read");
        config->deallocate();
    }
}

void BM_LoadFromFiles(benchmark::State &state) {
    // The time includes releasing the configuration as well as reading it.
    for (auto _ : state) site().load(false)->deallocate();
}

void BM_LoadFromSqlite(benchmark::State &state) {
    if (!DBConnectionPool::instance().ready()) {
        state.SkipWithError("no SQLite ODBC data source");
        return;
    }
    for (auto _ : state) site().load(true)->deallocate();
}

BENCHMARK(BM_ImageBuiltAndWritten)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ImageAttachedAndDecoded)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_RawExchange)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_LoadFromFiles)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LoadFromSqlite)->Unit(benchmark::kMillisecond)->Iterations(5);
}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    // Built before any benchmark runs: BM_LoadFromSqlite asks the pool whether it is ready before
    // it calls site(), and BM_LoadFromFiles calls site() inside its timed loop, where the set-up
    // would count as part of the first load.
    site();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
