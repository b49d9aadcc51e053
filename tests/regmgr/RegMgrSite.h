// The region manager as a real process on a scratch site on loopback: this
// machine ("localhost", 127.0.0.1) manages region r1, whose execution
// daemons are 127.0.0.3 and 127.0.0.6; 127.0.0.7 is of region r2. Stand-ins
// listen as this machine's master, the central manager, the resource
// manager and the execution daemons of r1, recording what they receive in
// the events file; a mail program appends every mail to the file "mail".
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/process/Process.h"
#include "runtime/sync/Semaphore.h"
#include "testing/HeartbeatPeer.h"
#include "testing/LogFileLines.h"
#include "testing/ManagerStandin.h"
#include "testing/ReportClient.h"
#include "testing/ReservedPort.h"

namespace {
constexpr long kWaitMs = 20000;

class Site {
  public:
    // localStartd: this machine runs an execution daemon of r1 as well.
    explicit Site(bool localStartd = false) {
        char pattern[] = "/tmp/regmgr-process-XXXXXX";
        EXPECT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        mkdir((dir + "/spool").c_str(), 0700);
        mkdir((dir + "/comm").c_str(), 0755);
        for (const standin::ReservedPort &p : ports_) EXPECT_GT(p.port(), 0);
        write("Tarv.cfg", "TarvConfig = Tarv_config\n");
        write("mail.sh", "#!/bin/sh\ncat >> " + dir + "/mail\necho ==== >> " + dir + "/mail\n");
        write("Tarv_admin",
              "localhost: type = machine\n    alias = $(HOST)\n    region = r1\n"
              "    startd_runs_here = " + std::string(localStartd ? "true" : "false") +
              "\n    schedd_runs_here = false\n    adapter_stanzas = lo0\n"
              "lo0: type = adapter\n    interface_name = lo\n    interface_address = 127.0.0.1\n"
              "    interface_netmask = 255.0.0.0\n"
              "127.0.0.3: type = machine\n    region = r1\n"
              "127.0.0.6: type = machine\n    region = r1\n"
              "127.0.0.7: type = machine\n    region = r2\n"
              "r1: type = region\n    region_mgr_list = localhost\n    heartbeat_interval = 1\n"
              "    heartbeat_retries = 2\n    heartbeat_port = " + std::to_string(heartbeatPort) + "\n"
              "r2: type = region\n    region_mgr_list = 127.0.0.7\n");
        configure();
    }
    ~Site() { EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0); }

    // Debug flags: the general (0x20000), heartbeat path (0x100000) and
    // transaction (0x20000000000) traces.
    void configure(const std::string &extra = "") {
        write("Tarv_config",
              "SPOOL = " + dir + "/spool\nCOMM = " + dir + "/comm\nADMIN_FILE = " + dir + "/Tarv_admin\n" +
                  "REGION_MGR_LOG = " + dir + "/RegLog\nREGION_MGR_DEBUG = 0x20000120000\n" +
                  "RESOURCE_MGR_LOG = " + dir + "/ResLog\nRESOURCE_MGR_DEBUG = 0x20000020000\n" +
                  "REGION_MGR_PORT = " + std::to_string(regmgrPort) + "\n" +
                  "RESOURCE_MGR_PORT = " + std::to_string(resmgrPort) + "\n" +
                  "NEGOTIATOR_STREAM_PORT = " + std::to_string(cmPort) + "\n" +
                  "MASTER_STREAM_PORT = " + std::to_string(masterPort) + "\n" +
                  "STARTD_STREAM_PORT = " + std::to_string(startdPort) + "\n" +
                  "RESOURCE_MGR_LIST = localhost\nCENTRAL_MANAGER_LIST = localhost\n" +
                  "MACHINE_UPDATE_INTERVAL = 2\nTARV_ADMIN = root\n" +
                  "MAIL_PROGRAM = /bin/sh " + dir + "/mail.sh\n" +
                  authentication + extra);
    }
    void write(const std::string &name, const std::string &text) {
        std::ofstream(dir + "/" + name, std::ios::trunc) << text;
    }
    std::string log() const { return dir + "/RegLog"; }
    std::string resLog() const { return dir + "/ResLog"; }
    std::string events() const { return dir + "/events"; }
    std::string mail() const { return dir + "/mail"; }

    std::string dir;
    // One machine: the daemon and its peers run without certificates.
    std::string authentication = "MACHINE_AUTHENTICATION_OFF = true\n";

  private:
    standin::ReservedPort ports_[7];

  public:
    const int regmgrPort = ports_[0].port(), resmgrPort = ports_[1].port(), cmPort = ports_[2].port(),
              masterPort = ports_[3].port(), startdPort = ports_[4].port(),
              heartbeatPort = ports_[5].port();
};

class Program {
  public:
    Program(const char *path, const std::vector<string> &argv, const Site &site) {
        std::vector<string> env = {("TARV_CONFIG=" + site.dir + "/Tarv.cfg").c_str(),
                                   ("TARV_LOG_DUMP_DIR=" + site.dir).c_str(), "PATH=/usr/bin:/bin"};
        EXPECT_GT(process_.spawnve(&exited_, path, argv, env), 0) << path;
    }
    ~Program() {
        if (!process_.reaped()) {
            process_.kill(SIGKILL);
            process_.waitForExit(kWaitMs);
        }
    }
    int signal(int sig) { return process_.kill(sig); }
    int exitCode() {
        int status = 0;
        if (!exited_.timedWait(kWaitMs, &status)) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    Process process_;
    Event exited_;
};

// The region manager once it listens.
[[maybe_unused]] std::unique_ptr<Program> startRegMgr(const Site &site) {
    auto p = std::make_unique<Program>(TARV_REGION_MGR, std::vector<string>{"Tarv_region_mgr", "-f"},
                                       site);
    EXPECT_TRUE(waitFor(site.log(), "Listening on stream port " + std::to_string(site.regmgrPort)))
        << "the region manager did not start";
    return p;
}

// A SendAllAdapters from the machine at address.
[[maybe_unused]] bool reportAdapters(const Site &site, const std::string &address,
                                     const std::vector<standin::InterfaceShape> &interfaces) {
    standin::ReportClient c(address, "127.0.0.1", site.regmgrPort);
    return c.send(120, [&](ConnectionStream &s) {
        return standin::routeAdapterReport(s, address, interfaces);
    });
}

[[maybe_unused]] bool sendEmpty(const Site &site, const std::string &address, int number) {
    standin::ReportClient c(address, "127.0.0.1", site.regmgrPort);
    return c.send(number, nullptr);
}

// Heartbeats from each address every 200 ms until the events file holds
// text (bounded); true when it does.
[[maybe_unused]] bool beatUntil(const Site &site, const std::vector<std::string> &from,
                                const std::string &text, int times = 1) {
    for (int i = 0; i < 100; ++i) {
        for (const std::string &a : from) standin::sendDatagram(a, site.heartbeatPort, "ZQ_HB\n");
        if (countOf(site.events(), text) >= times) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}
}  // namespace
