// daemon_standin: a daemon as the master supervises it (testing/README.md).
// It records its start, its signals and its end in the events file that
// TARV_DAEMON_STANDIN_EVENTS names and behaves as the mode file
// <TARV_DAEMON_STANDIN_DIR>/<argv[0]>.mode asks at each start.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {
std::string events;
std::string name = "daemon";

void record(const std::string &line) {
    if (events.empty()) return;
    std::ofstream(events, std::ios::app) << line << "\n";
}

std::string envOr(const char *variable, const char *fallback) {
    const char *v = std::getenv(variable);
    return v ? v : fallback;
}

// The first line of the mode file: run, exit N, crash, ignore-term.
std::string modeOf(const std::string &dir) {
    std::ifstream in(dir + "/" + name + ".mode");
    std::string line;
    if (!std::getline(in, line)) return "run";
    return line;
}
}  // namespace

int main(int argc, char **argv) {
    name = argc > 0 && argv[0] ? argv[0] : "daemon";
    if (argc == 2 && std::strcmp(argv[1], "-v") == 0) {
        // The version line, as every program prints it.
        std::printf("%-16s standin\n", name.c_str());
        return 0;
    }
    events = envOr("TARV_DAEMON_STANDIN_EVENTS", "");
    const std::string dir = envOr("TARV_DAEMON_STANDIN_DIR", ".");
    const int pid = static_cast<int>(getpid());
    std::ostringstream start;
    start << "start " << name << " pid " << pid << " ppid " << getppid() << " pgrp " << getpgrp()
          << " argv";
    for (int i = 1; i < argc; ++i) start << " " << argv[i];
    record(start.str());
    const char *path = std::getenv("PATH");
    record(std::string("env PATH=") + (path ? path : ""));
    // Its log: the master mails the tail of it in an obituary.
    std::ofstream(dir + "/" + name + ".log", std::ios::app)
        << name << " " << pid << " started\n"
        << name << " " << pid << " last words\n";

    const std::string mode = modeOf(dir);
    if (mode.rfind("exit ", 0) == 0) {
        int code = std::atoi(mode.c_str() + 5);
        record(name + " " + std::to_string(pid) + " exits " + std::to_string(code));
        return code;
    }
    if (mode == "crash") {
        record(name + " " + std::to_string(pid) + " crashes");
        signal(SIGSEGV, SIG_DFL);
        raise(SIGSEGV);
    }
    const bool ignoreTerm = mode == "ignore-term";

    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGHUP, SIGTERM, SIGINT, SIGQUIT, SIGUSR1}) sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) return 2;
        const std::string who = name + " " + std::to_string(pid);
        switch (sig) {
            case SIGHUP: record(who + " SIGHUP"); break;
            case SIGUSR1:
                // Dies on demand with status 3, as a daemon that failed.
                record(who + " exits 3");
                return 3;
            case SIGTERM:
                if (ignoreTerm) {
                    record(who + " SIGTERM ignored");
                    break;
                }
                record(who + " SIGTERM");
                return 0;
            default: record(who + " signal " + std::to_string(sig)); return 0;
        }
    }
}
