// What the job-queue daemon adds to the cluster's user mapper exit: one
// mapping through LmDaemon::userMapperProcess (the exit run as the
// administrator, its first line and status read, its standard error
// copied to the log) beside the same shell script run bare (fork, exec,
// read its output, wait).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "runtime/config/ConfigReport.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/process/Process.h"
#include "runtime/process/SignalThread.h"
#include "runtime/security/Administrator.h"
#include "schedd/LmDaemon.h"
#include "schedd/ScheddModel.h"

namespace {

struct MapperSite {
    std::string dir;
    LmDaemon *daemon = nullptr;
    MapperSite() {
        char pattern[] = "/tmp/tarvex-mapper-XXXXXX";
        if (!mkdtemp(pattern)) std::abort();
        dir = pattern;
        std::ofstream(dir + "/mapper.sh") << "#!/bin/sh\necho \"mapped_$1\"\n";
        std::ofstream(dir + "/Tarv.cfg") << "TarvConfig = Tarv_config\n";
        std::ofstream(dir + "/Tarv_config")
            << "ADMIN_FILE = $(CONFIG_DIR)/Tarv_admin\nTARV_ADMIN = root\n"
            << "CLUSTER_USER_MAPPER = " << dir << "/mapper.sh\n";
        std::ofstream(dir + "/Tarv_admin") << "bench-node: type = machine\n";
        if (chmod((dir + "/mapper.sh").c_str(), 0755) != 0) std::abort();
        installScheddModel();
        auto *config = new ZqConfig;
        ConfigReport report;
        if (config->read(string((dir + "/Tarv.cfg").c_str()), report, ZqConfig::ReadFrom::Files) !=
            0)
            std::abort();
        if (ZqConfig *previous = ZqConfig::install(config)) previous->rel_ref("bench");
        if (setAdministrator(string("root")) != 0) std::abort();
        daemon = new LmDaemon(1);
        LmDaemon::theLmDaemon = daemon;
        // As in the daemon: SIGCHLD wakes the reaper of the exit.
        SignalThread::blockHandledSignals();
        SignalThread::setChildHandler([] { ProcessMgr::instance().childSignal(); });
        if (SignalThread::start() < 0) std::abort();
    }
    ~MapperSite() {
        if (std::system(("rm -rf '" + dir + "'").c_str()) != 0) std::abort();
    }
};

MapperSite &site() {
    static MapperSite s;
    return s;
}

void BM_ShellScriptExit(benchmark::State &state) {
    const std::string path = site().dir + "/mapper.sh";
    for (auto _ : state) {
        int out[2];
        if (pipe(out) != 0) std::abort();
        const pid_t child = fork();
        if (child == 0) {
            dup2(out[1], 1);
            execl(path.c_str(), path.c_str(), "ann", "west", "1", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(out[1]);
        char buf[256];
        while (read(out[0], buf, sizeof buf) > 0) {
        }
        close(out[0]);
        int status = 0;
        waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("the script failed");
    }
}
BENCHMARK(BM_ShellScriptExit)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UserMapping(benchmark::State &state) {
    LmDaemon *daemon = site().daemon;
    for (auto _ : state) {
        string user("ann"), cluster("west"), mapped, message;
        if (daemon->userMapperProcess(user, cluster, mapped, message) != 0 ||
            !(mapped == "mapped_ann"))
            state.SkipWithError("the mapping failed");
    }
}
BENCHMARK(BM_UserMapping)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    site();  // the signal mask is set before any thread starts
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
