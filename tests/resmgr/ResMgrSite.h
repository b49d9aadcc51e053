// The resource manager as a real process on a scratch site: its configuration
// with reserved ports, the spool, and the programs and clients the process
// tests start and speak through.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/client/ClusterAuth.h"
#include "runtime/config/ConfigReport.h"
#include "runtime/config/ConfigTypes.h"
#include "runtime/config/ShmImage.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/config/ZqShmConfig.h"
#include "runtime/model/ZqMachineGroupInstance.h"
#include "runtime/net/Connection.h"
#include "runtime/net/Socket.h"
#include "runtime/process/Process.h"
#include "runtime/security/MachineAuth.h"
#include "runtime/security/MachineMaterial.h"
#include "runtime/sync/Semaphore.h"
#include "testing/LogFileLines.h"
#include "testing/ManagerStandin.h"
#include "testing/ReportClient.h"
#include "testing/ReservedPort.h"


namespace {
// Upper limit in milliseconds, 20 seconds, on each wait for a child to exit. A hung daemon then
// fails its test instead of blocking the run.
constexpr long kWaitMs = 20000;
constexpr const char *kHost = "127.0.0.1";

// The stream-buffer iterators copy every byte, whitespace included. A file that cannot be opened
// gives an empty vector, so callers check the size before relying on the content.
[[maybe_unused]] std::vector<char> bytesOf(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// Owns the scratch directory and the reserved ports. A site must outlive the programs started on
// it, because its destructor deletes their spool, log and socket directory.
class Site {
  public:
    Site() {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/resmgr-process-XXXXXX";
        EXPECT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        mkdir((dir + "/spool").c_str(), 0700);
        mkdir((dir + "/schedd-spool").c_str(), 0700);
        mkdir((dir + "/comm").c_str(), 0755);
        for (const standin::ReservedPort &p : ports_) EXPECT_GT(p.port(), 0);
        write("Tarv.cfg", "TarvConfig = Tarv_config\n");
        std::string admin = "localhost: type = machine\n    alias = $(HOST)\n"
                            "127.0.0.4: type = machine\n    schedd_runs_here = false\n"
                            "    startd_runs_here = false\n";
        for (int i : {3, 6, 7, 8, 9}) admin += "127.0.0." + std::to_string(i) + ": type = machine\n";
        write("Tarv_admin", admin);
        // Comes last because it needs dir to be set. The ports and the authentication line already
        // have their values, as member initialisers run before this body.
        configure();
    }
    ~Site() { EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0); }

    // Debug flags: locks (0x20), the filter message (0x88), the general
    // trace (0x20000) and the transaction trace (0x20000000000).
    void configure(const std::string &extra = "") {
        // Each call rewrites the whole file, so the extra lines of an earlier call are gone. A
        // changed authentication member takes effect in the file only at the next call. The debug
        // value is the sum of the flags above: 0x20 + 0x88 = 0xa8, plus 0x20000 and 0x20000000000.
        write("Tarv_config",
              "SPOOL = " + dir + "/spool\nRESOURCE_MGR_LOG = " + dir + "/ResLog\n" +
                  "SCHEDD_LOG = " + dir + "/ScheddLog\nADMIN_FILE = " + dir + "/Tarv_admin\n" +
                  "RESOURCE_MGR_DEBUG = 0x200000200a8\nRESOURCE_MGR_LOG_BUFFER = 200\n" +
                  "SCHEDD_DEBUG = 0x100000\n" +
                  "RESOURCE_MGR_PORT = " + std::to_string(resmgrPort) + "\n" +
                  "SCHEDD_STREAM_PORT = " + std::to_string(scheddPort) + "\n" +
                  "SCHEDD_STATUS_PORT = " + std::to_string(statusPort) + "\n" +
                  "MASTER_STREAM_PORT = " + std::to_string(masterPort) + "\n" +
                  "RESOURCE_MGR_LIST = localhost\nCOMM = " + dir + "/comm\n" +
                  authentication + extra);
    }
    void write(const std::string &name, const std::string &text) {
        // The temporary stream closes at the end of this statement, so the text is flushed before
        // a program is started on it.
        std::ofstream(dir + "/" + name, std::ios::trunc) << text;
    }
    std::string log() const { return dir + "/ResLog"; }
    std::string keys() const { return dir + "/spool/keys"; }
    std::string unixPath() const { return dir + "/comm/resd_unix_stream"; }

    std::string dir;
    // One machine: the daemon and its peers run without certificates.
    std::string authentication = "MACHINE_AUTHENTICATION_OFF = true\n";

  private:
    // Must stay declared before the port numbers below: members are initialised in declaration
    // order, and those numbers are read from this array.
    standin::ReservedPort ports_[4];

  public:
    const int resmgrPort = ports_[0].port(), scheddPort = ports_[1].port(),
              statusPort = ports_[2].port(), masterPort = ports_[3].port();
};

// Runs one child process. The exit status arrives through exited_, whose address is handed over at
// the spawn.
class Program {
  public:
    Program(const char *path, const std::vector<string> &argv, const std::vector<string> &env) {
        EXPECT_GT(process_.spawnve(&exited_, path, argv, env), 0) << path;
    }
    ~Program() {
        // Once a child is reaped its process id can be reused, so only an unreaped one is killed.
        if (!process_.reaped()) {
            process_.kill(SIGKILL);
            process_.waitForExit(kWaitMs);
        }
    }
    int signal(int sig) { return process_.kill(sig); }
    // Gives the exit code, 128 plus the signal number for a killed child (SIGKILL is 9, so 137),
    // or -1 if nothing arrives in time.
    int exitCode() {
        int status = 0;
        if (!exited_.timedWait(kWaitMs, &status)) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    Process process_;
    Event exited_;
};

[[maybe_unused]] std::vector<string> envOf(const Site &site, const std::string &extra = "") {
    std::vector<string> env = {("TARV_CONFIG=" + site.dir + "/Tarv.cfg").c_str(),
                               ("TARV_LOG_DUMP_DIR=" + site.dir).c_str(),
                               ("TARV_SCHEDD_DUMP_DIR=" + site.dir).c_str(), "PATH=/usr/bin:/bin"};
    // One NAME=value entry at most; an empty text adds none.
    if (!extra.empty()) env.push_back(extra.c_str());
    return env;
}

// The daemon, once it listens (the times-th start in this log).
[[maybe_unused]] std::unique_ptr<Program> startResMgr(const Site &site, int times = 1, const std::string &env = "") {
    auto p = std::make_unique<Program>(TARV_RESOURCE_MGR,
                                       std::vector<string>{"Tarv_resource_mgr", "-f"},
                                       envOf(site, env));
    // The log carries over restarts on the same site, so a second start has to wait for the second
    // such line; with times left at 1 the first start's line would match at once. A timeout marks
    // the test failed but still returns the program.
    EXPECT_TRUE(waitFor(site.log(), "Listening on stream port " + std::to_string(site.resmgrPort),
                        times))
        << "the resource manager did not start";
    return p;
}

// Different loopback addresses let one host play several machines towards the same daemon.
[[maybe_unused]] standin::ReportClient clientFrom(const std::string &address, const Site &site) {
    return standin::ReportClient(address, kHost, site.resmgrPort);
}

[[maybe_unused]] std::optional<int> resetFrom(const std::string &address, const Site &site) {
    return clientFrom(address, site).scheddReset();
}

}  // namespace
