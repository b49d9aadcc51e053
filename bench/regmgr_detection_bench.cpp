// How soon the real region manager reports an interface down after its
// last heartbeat (counter "detect_s", against "bound_s" = interval x
// retries + 1 s), with heartbeat interval 1 s and 2 retries: an execution
// daemon's report and beats from 127.0.0.3, a stand-in resource manager
// recording the status reports.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "runtime/process/Process.h"
#include "runtime/sync/Semaphore.h"
#include "testing/HeartbeatPeer.h"
#include "testing/LogFileLines.h"
#include "testing/ManagerStandin.h"
#include "testing/ReportClient.h"
#include "testing/ReservedPort.h"

namespace {
using Clock = std::chrono::steady_clock;

void BM_DownInterfaceDetected(benchmark::State &state) {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name into it.
    char pattern[] = "/tmp/regmgr-detect-XXXXXX";
    if (!mkdtemp(pattern)) {
        state.SkipWithError("no directory");
        return;
    }
    const std::string dir = pattern;
    standin::ReservedPort regmgrPort, resmgrPort, startdPort, heartbeatPort;
    std::ofstream(dir + "/Tarv.cfg") << "TarvConfig = Tarv_config\n";
    std::ofstream(dir + "/Tarv_config")
        << "ADMIN_FILE = " << dir << "/Tarv_admin\nCOMM = " << dir << "\nREGION_MGR_LOG = " << dir
        << "/RegLog\nREGION_MGR_PORT = " << regmgrPort.port() << "\nRESOURCE_MGR_PORT = "
        << resmgrPort.port() << "\nSTARTD_STREAM_PORT = " << startdPort.port()
        << "\nRESOURCE_MGR_LIST = localhost\nMACHINE_AUTHENTICATION_OFF = true\n";
    // The region's interval of 1 s and its 2 retries are what bound_s below is worked out from;
    // change them together.
    std::ofstream(dir + "/Tarv_admin")
        << "localhost: type = machine\n    alias = $(HOST)\n    region = r1\n    startd_runs_here = false\n"
        << "    adapter_stanzas = lo0\nlo0: type = adapter\n    interface_address = 127.0.0.1\n"
        << "    interface_netmask = 255.0.0.0\n127.0.0.3: type = machine\n    region = r1\n"
        << "r1: type = region\n    region_mgr_list = localhost\n    heartbeat_interval = 1\n"
        << "    heartbeat_retries = 2\n    heartbeat_port = " << heartbeatPort.port() << "\n";
    const std::string events = dir + "/events";
    // Both listeners are up before the daemon starts and write to the same events file. The rest
    // of the benchmark follows the daemon by counting lines in that file.
    standin::BackgroundListener resmgr(
        "127.0.0.1", {"resmgr", resmgrPort.port(), standin::heartbeatStatusAnswer("resmgr", events)}, events);
    standin::BackgroundListener startd(
        "127.0.0.3", {"startd", startdPort.port(), standin::heartbeatMapAnswer(events)}, events);
    Process daemon;
    Event exited;
    std::vector<string> env = {("TARV_CONFIG=" + dir + "/Tarv.cfg").c_str(), "PATH=/usr/bin:/bin"};
    daemon.spawnve(&exited, TARV_REGION_MGR, {"Tarv_region_mgr", "-f"}, env);
    // The report below needs a connection, so it waits until the daemon's log says that the stream
    // port is open.
    if (!waitFor(dir + "/RegLog", "Listening on stream port")) state.SkipWithError("no region manager");
    standin::ReportClient(std::string("127.0.0.3"), std::string("127.0.0.1"), regmgrPort.port())
        .send(120, [](ConnectionStream &s) {
            return standin::routeAdapterReport(s, "127.0.0.3", {{"en0", "127.0.0.3", "255.0.0.0"}});
        });
    waitFor(events, "map ");
    for (auto _ : state) {
        // Each round adds an up and a down to the events, so the interface is up when the ups
        // outnumber the downs. In the second round one down is already there, and the loop beats
        // until a second up appears.
        const int downs = countOf(events, "status resmgr 127.0.0.3 127.0.0.3=HB_DOWN");
        // Beat until it is up, then fall silent.
        while (countOf(events, "status resmgr 127.0.0.3 127.0.0.3=HB_UP") <= downs) {
            standin::sendDatagram("127.0.0.3", heartbeatPort.port(), "ZQ_HB\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        // One more beat right before the clock is read, so the time starts at a beat known to be
        // the last and not up to 200 ms after it.
        standin::sendDatagram("127.0.0.3", heartbeatPort.port(), "ZQ_HB\n");
        const Clock::time_point last = Clock::now();
        // Looks every 20 ms, so the measured time can be longer than the real one by about that
        // much.
        while (countOf(events, "status resmgr 127.0.0.3 127.0.0.3=HB_DOWN") <= downs)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const double seconds = std::chrono::duration<double>(Clock::now() - last).count();
        // Only the silence is reported as the iteration's time; bringing the interface up is left
        // out.
        state.SetIterationTime(seconds);
        // Each iteration overwrites the counter, so it shows the last of the three, while the
        // benchmark's own time is their mean.
        state.counters["detect_s"] = seconds;
        state.counters["bound_s"] = 1 * 2 + 1;
    }
    daemon.kill(SIGKILL);
    // The daemon keeps its log in the directory, so it has to be gone before the directory is
    // removed.
    daemon.waitForExit(10000);
    std::system(("rm -rf '" + dir + "'").c_str());
}
BENCHMARK(BM_DownInterfaceDetected)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);
}  // namespace

BENCHMARK_MAIN();
