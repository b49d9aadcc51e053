// Orders of a daemon object in the benchmark process to the execution
// daemons of a step on 1,024 machines (127.2.x.y):
// - sendCommands: the call that decides, machine by machine, which get a
//   tree command and hands the one communique to its sending thread (a
//   verify, which changes no machine's status); its delivery is waited for
//   between calls, untimed.
// - Vacate: the flat vacate order queued to every machine's execution-
//   daemon queue, timed until every order is answered and done. One
//   execution-daemon stand-in listens on the wildcard address for all
//   machines (a process per machine would measure the host's process
//   limit, not the daemon).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/base/Log.h"
#include "runtime/config/ConfigReport.h"
#include "runtime/config/ConfigTypes.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/process/Routes.h"
#include "runtime/security/MachineAuth.h"
#include "schedd/LmDaemon.h"
#include "schedd/LmJob.h"
#include "schedd/ScheddMachine.h"
#include "schedd/ScheddModel.h"
#include "testing/ReservedPort.h"
#include "testing/StartdNode.h"

namespace {
using Clock = std::chrono::steady_clock;
constexpr int kMachines = 1024;
constexpr int kVerify = 55;

std::string machineName(int i) {
    return "127.2." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

// The daemon object with its configuration and the stand-in for every
// machine.
struct Site {
    standin::ReservedPort startdPort;
    std::string dir;
    LmDaemon *daemon = nullptr;
    std::unique_ptr<standin::StartdNode> node;
    bool ok = false;

    Site() {
        signal(SIGPIPE, SIG_IGN);
        installScheddModel();
        registerConfigTypes();
        char pattern[] = "/tmp/orders-bench-XXXXXX";
        if (!mkdtemp(pattern)) return;
        dir = pattern;
        mkdir((dir + "/spool").c_str(), 0700);
        std::string admin;
        for (int i = 0; i < kMachines; ++i) admin += machineName(i) + ": type = machine\n";
        write("Tarv_admin", admin);
        write("Tarv.cfg", "TarvConfig = Tarv_config\n");
        write("Tarv_config", "SPOOL = " + dir + "/spool\nADMIN_FILE = " + dir +
                                 "/Tarv_admin\nMACHINE_AUTHENTICATION_OFF = true\n" +
                                 "STARTD_STREAM_PORT = " + std::to_string(startdPort.port()) +
                                 "\n");
        setenv("TARV_CONFIG", (dir + "/Tarv.cfg").c_str(), 1);
        Printer::setDefPrinter(new PrinterToFile("/dev/null", 0, false));
        auto *config = new ZqConfig;
        ConfigReport report;
        if (config->read(string((dir + "/Tarv.cfg").c_str()), report, ZqConfig::ReadFrom::Files) !=
            0)
            return;
        if (ZqConfig *previous = ZqConfig::install(config)) previous->rel_ref("ZqConfig::install");
        daemon = new LmDaemon(1);
        LmDaemon::theLmDaemon = daemon;
        NetProcess::theNetProcess = daemon;
        ZqNetProcess::theZqNetProcess = daemon;
        setLocalRouteKind(daemon->transactionOrigin());
        MachineAuth::Settings off;
        off.off = true;
        string why;
        MachineAuth::install(off, why);
        standin::StartdNodeShape shape;
        shape.address = "0.0.0.0";
        shape.port = startdPort.port();
        for (int i = 0; i < kMachines; ++i) shape.machines.push_back(machineName(i));
        node = std::make_unique<standin::StartdNode>(STARTD_STANDIN, shape);
        ok = node->ready();
    }
    void write(const std::string &name, const std::string &text) const {
        std::ofstream(dir + "/" + name, std::ios::trunc) << text;
    }

    // A registered step running on every machine, its machine list made.
    ScheddStep *runningStep() {
        static int number = 0;
        auto *job = static_cast<LmJob *>(Job::createJob());
        job->get_ref("bench");
        job->setScheddHost("bench");
        job->setNumber(++number);
        Step *step = Step::createStep();
        step->setNumber(0);
        job->addStep(step);
        step->state(Step::STATE_IDLE);
        daemon->registry().insertJob(job, 0);
        for (int i = 0; i < kMachines; ++i) {
            Step::MachineStatusList::cursor_t cursor = nullptr;
            step->machineList().insert_last(Machine::add_machine(machineName(i).c_str()), cursor);
            cursor->elem->attribute->state(Status::STATUS_RUNNING);
        }
        ScheddStep *record = daemon->registry().findStep(step->id(), "bench");
        job->rel_ref("bench");
        record->Lock("bench");
        record->createMachineList();
        record->UnLock("bench");
        return record;
    }
};

Site &theSite() {
    static Site *site = new Site;  // the daemon's threads outlive main
    return *site;
}

void BM_SendCommands(benchmark::State &state) {
    Site &site = theSite();
    if (!site.ok) {
        state.SkipWithError("the site did not start");
        return;
    }
    ScheddStep *record = site.runningStep();
    const std::string id = record->stepId().c_str();
    int sent = 0;
    for (auto _ : state) {
        record->Lock("bench");
        site.daemon->sendCommands(record, record->step(), kVerify, nullptr);
        record->UnLock("bench");
        state.PauseTiming();
        // Every machine records the verify before the next call.
        ++sent;
        standin::waitForLines(site.node->eventsPath(), "command 55 " + id, sent * kMachines,
                              60000);
        state.ResumeTiming();
    }
    if (standin::countLines(site.node->eventsPath(), "command 55 " + id) != sent * kMachines)
        state.SkipWithError("not every machine got every verify");
    record->rel_stepRef("bench");
}

void BM_VacateAllAcked(benchmark::State &state) {
    Site &site = theSite();
    if (!site.ok) {
        state.SkipWithError("the site did not start");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        ScheddStep *record = site.runningStep();
        const std::string id = record->stepId().c_str();
        state.ResumeTiming();
        auto begin = Clock::now();
        site.daemon->queueVacateOrder(record);
        while (record->activeTransactionCount() > 0) {
            if (Clock::now() - begin > std::chrono::seconds(60)) {
                state.SkipWithError("the vacate orders were not all done");
                return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
        state.PauseTiming();
        int seen = standin::countLines(site.node->eventsPath(), "vacate " + id);
        record->rel_stepRef("bench");
        if (seen != kMachines) {
            state.SkipWithError("not every machine got the vacate");
            return;
        }
        state.ResumeTiming();
    }
}
}  // namespace

BENCHMARK(BM_SendCommands)->Iterations(20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VacateAllAcked)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The daemon's threads may outlive main: the site stays, only its
    // stand-in and files go.
    Site &site = theSite();
    site.node.reset();
    if (!site.dir.empty()) (void)std::system(("rm -rf '" + site.dir + "'").c_str());
    return 0;
}
