// The keyboard daemon's CPU time per hour of polling at the default period
// (5 s), against Xvfb on a private ":0" (a mount and network namespace of
// its own) with no input: the daemon's user and system time over the run,
// scaled to an hour. TARVEX_BENCH_SECONDS sets the run (default 60).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/StartdSite.h"

namespace {
// utime + stime of the process, in clock ticks; -1 when unknown.
long cpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    long utime = -1, stime = -1;
    fields >> utime >> stime;
    return utime < 0 || stime < 0 ? -1 : utime + stime;
}

void KbddCpuPerHour(benchmark::State &state) {
    const char *env = std::getenv("TARVEX_BENCH_SECONDS");
    const int seconds = env ? std::atoi(env) : 60;
    standin::StartdSite site("kbdd-bench");
    site.configure("KBDD_LOG = " + site.dir() + "/KbddLog\n");
    mkdir("/tmp/.X11-unix", 01777);
    standin::SiteProgram holder(
        "/usr/bin/unshare",
        {"unshare", "--mount", "--net", "--propagation", "private", "/bin/sh", "-c",
         "mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix && exec sleep 100000"});
    usleep(500000);
    const string target = std::to_string(holder.pid()).c_str();
    standin::SiteProgram xserver("/usr/bin/nsenter",
                                 {"nsenter", "--target", target, "--mount", "--net", "Xvfb", ":0",
                                  "-nolock", "-nolisten", "tcp"});
    usleep(1000000);
    for (auto _ : state) {
        standin::SiteProgram kbdd("/usr/bin/nsenter",
                                  {"nsenter", "--target", target, "--mount", "--net", TARV_KBDD,
                                   "-f", "-c", site.comm().c_str()},
                                  site.daemonEnv());
        if (!standin::waitForLines(site.dir() + "/KbddLog", "Connection completed on ':0'")) {
            state.SkipWithError("the keyboard daemon did not reach the display");
            break;
        }
        const long before = cpuTicks(kbdd.pid());
        sleep(static_cast<unsigned>(seconds));
        const long after = cpuTicks(kbdd.pid());
        const double cpu = static_cast<double>(after - before) / sysconf(_SC_CLK_TCK);
        state.counters["cpu_s_per_hour"] = cpu * 3600.0 / seconds;
    }
}
BENCHMARK(KbddCpuPerHour)->Iterations(1)->Unit(benchmark::kSecond);
}  // namespace

BENCHMARK_MAIN();
