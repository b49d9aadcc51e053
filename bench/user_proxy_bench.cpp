// One use of the user proxy child as the job-queue daemon makes it (spawn,
// the job's identity, one acknowledgement, the end) against the stand-in
// program as zquserproxy, alone and from 8 threads at once, beside a bare
// fork and exec of /bin/true and of the stand-in itself (a large program
// of the test library whose own start is most of a use); and the daemon's
// resident memory per live proxy.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/config/ConfigReport.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/process/Process.h"
#include "runtime/process/SignalThread.h"
#include "runtime/security/Administrator.h"
#include "runtime/security/Credential.h"
#include "schedd/LmJob.h"
#include "schedd/ScheddModel.h"
#include "schedd/UserProxyProcess.h"

namespace {

struct ProxySite {
    std::string dir;
    LmJob *job = nullptr;
    ProxySite() {
        char pattern[] = "/tmp/tarvex-proxy-XXXXXX";
        if (!mkdtemp(pattern)) std::abort();
        dir = pattern;
        std::ofstream(dir + "/Tarv.cfg") << "TarvConfig = Tarv_config\n";
        std::ofstream(dir + "/Tarv_config")
            << "ADMIN_FILE = $(CONFIG_DIR)/Tarv_admin\nTARV_ADMIN = root\nBIN = " << dir << "\n";
        std::ofstream(dir + "/Tarv_admin") << "bench-node: type = machine\n";
        std::ofstream(dir + "/zquserproxy.script") << "ack=5\n";
        if (std::system(("cp '" USER_PROXY_STANDIN "' '" + dir + "/zquserproxy'").c_str()) != 0 ||
            chmod((dir + "/zquserproxy").c_str(), 0755) != 0 || chmod(dir.c_str(), 0755) != 0)
            std::abort();
        installScheddModel();
        auto *config = new ZqConfig;
        ConfigReport report;
        if (config->read(string((dir + "/Tarv.cfg").c_str()), report, ZqConfig::ReadFrom::Files) !=
            0)
            std::abort();
        if (ZqConfig *previous = ZqConfig::install(config)) previous->rel_ref("bench");
        if (setAdministrator(string("root")) != 0) std::abort();
        job = static_cast<LmJob *>(Job::createJob());
        job->get_ref("bench");
        job->setScheddHost("bench-node");
        job->setNumber(1);
        auto *owner = new Credential;
        if (owner->getCredentials(string("nobody")) != 0) std::abort();
        job->credential(*owner);
        // As in the daemon: SIGCHLD wakes the reaper.
        SignalThread::blockHandledSignals();
        SignalThread::setChildHandler([] { ProcessMgr::instance().childSignal(); });
        if (SignalThread::start() < 0) std::abort();
    }
    ~ProxySite() {
        if (std::system(("rm -rf '" + dir + "'").c_str()) != 0) std::abort();
    }
};

ProxySite &site() {
    static ProxySite s;
    return s;
}

long residentKb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

void forkExec(benchmark::State &state, const char *path) {
    for (auto _ : state) {
        const pid_t child = fork();
        if (child == 0) {
            // Without arguments the stand-in only prints its usage.
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execl(path, path, static_cast<char *>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(child, &status, 0);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ForkExecTrue(benchmark::State &state) { forkExec(state, "/bin/true"); }
BENCHMARK(BM_ForkExecTrue)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(8);

void BM_ForkExecStandin(benchmark::State &state) { forkExec(state, USER_PROXY_STANDIN); }
BENCHMARK(BM_ForkExecStandin)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1);

void BM_ProxyUse(benchmark::State &state) {
    LmJob *job = site().job;
    for (auto _ : state) {
        string text;
        auto *proxy = new UserProxyProcess(nullptr, "-rw", job, text, -1);
        proxy->get_ref("bench");
        if (proxy->spawnChild() != 0 || proxy->giveChildIdentity() != 0 ||
            proxy->receiveAck("copy") != 0)
            state.SkipWithError(text.c_str());
        proxy->childTermination();
        proxy->rel_ref("bench");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProxyUse)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(8);

// The daemon's memory for 100 proxies alive at once (their children
// waiting), per proxy.
void BM_LiveProxyMemory(benchmark::State &state) {
    LmJob *job = site().job;
    constexpr int kLive = 100;
    for (auto _ : state) {
        const long before = residentKb();
        std::vector<UserProxyProcess *> live;
        std::vector<string> texts(kLive);
        for (int i = 0; i < kLive; ++i) {
            auto *proxy = new UserProxyProcess(nullptr, "-rw", job, texts[i], -1);
            proxy->get_ref("bench");
            if (proxy->spawnChild() != 0 || proxy->giveChildIdentity() != 0)
                state.SkipWithError(texts[i].c_str());
            live.push_back(proxy);
        }
        state.counters["kb_per_proxy"] =
            static_cast<double>(residentKb() - before) / static_cast<double>(kLive);
        for (UserProxyProcess *proxy : live) {
            proxy->receiveAck("copy");
            proxy->childTermination();
            proxy->rel_ref("bench");
        }
    }
}
BENCHMARK(BM_LiveProxyMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char **argv) {
    site();  // the signal mask is set before any thread starts
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
