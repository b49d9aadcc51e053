// A daemon's central-manager recovery, as every daemon that reports to the
// central manager has it: past the time-out of the configuration the local
// master is told (CMtimeout, 66) which central manager went silent; at the
// time-out or without a local machine object nothing is sent; while a
// notice waits for the master no more are queued. Each daemon's test
// program runs these with its own daemon class.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/base/Log.h"
#include "runtime/config/ConfigReport.h"
#include "runtime/config/ConfigTypes.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/model/Machine.h"
#include "runtime/net/Socket.h"
#include "testing/LogCapture.h"
#include "testing/ManagerStandin.h"
#include "testing/ReservedPort.h"

namespace cm_recovery {
inline constexpr long kWaitMs = 20000;

inline std::vector<std::string> linesOf(const std::string &path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

inline bool waitForLines(const std::string &path, size_t count) {
    for (long waited = 0; waited < kWaitMs; waited += 10) {
        if (linesOf(path).size() >= count) return true;
        usleep(10000);
    }
    return false;
}

inline bool logged(const LogCapture &log, const std::string &text) {
    for (const std::string &l : log.lines())
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// The configuration in force, with the local master on port masterPort.
class Configured {
  public:
    explicit Configured(int masterPort) {
        char pattern[] = "/tmp/cm-recovery-XXXXXX";
        EXPECT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        write("Tarv.cfg", "TarvConfig = Tarv_config\n");
        write("Tarv_admin", "localhost: type = machine\n");
        write("Tarv_config", "ADMIN_FILE = " + dir + "/Tarv_admin\n" +
                                 "MASTER_STREAM_PORT = " + std::to_string(masterPort) + "\n");
        registerConfigTypes();
        auto *config = new ZqConfig;
        ConfigReport report;
        EXPECT_EQ(
            config->read(string((dir + "/Tarv.cfg").c_str()), report, ZqConfig::ReadFrom::Files),
            0);
        ZqConfig *previous = ZqConfig::install(config);
        if (previous) previous->rel_ref("ZqConfig::install");
    }
    ~Configured() { EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0); }
    std::string dir;

  private:
    void write(const std::string &name, const std::string &text) {
        std::ofstream(dir + "/" + name, std::ios::trunc) << text;
    }
};

// The daemon's process object, as its main makes it the process's; one
// for the whole test program.
template <class Daemon>
Daemon *theDaemon() {
    static Daemon *daemon = [] {
        signal(SIGPIPE, SIG_IGN);
        auto *made = new Daemon(1);
        NetProcess::theNetProcess = made;
        setLocalRouteKind(made->transactionOrigin());
        return made;
    }();
    return daemon;
}

template <class Daemon>
void tellsTheLocalMasterOnlyPastTheTimeOut() {
    if (!standin::localHostNameIsLoopback())
        GTEST_SKIP() << "this host's name is not a loopback address";
    standin::ReservedPort masterPort;
    ASSERT_GT(masterPort.port(), 0);
    Configured config(masterPort.port());
    std::string events = config.dir + "/master-events";
    standin::BackgroundListener master(
        "127.0.0.1", {"master", masterPort.port(), standin::recordNameAnswer(events)}, events);
    ASSERT_TRUE(master.listening());

    Daemon *daemon = theDaemon<Daemon>();
    daemon->setCentralManagerTimeout(10);
    const string host = Socket::localHostName();

    struct Case {
        const char *name;
        bool localMachine;
        int seconds;
        const char *logLine;  // null: nothing logged
    } cases[] = {
        {"cm.no-machine", false, 11, "cmRecovery: Unable to queue CMtimeout to "},
        {"cm.at-the-time-out", true, 10, nullptr},
        {"cm.past-the-time-out", true, 11,
         "cmRecovery: CM \"cm.past-the-time-out\" timed out after 11 seconds."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.localMachine)
            Machine::add_machine(host);
        else
            Machine::remove_machine(host);
        LogCapture log(D::ALWAYS);
        daemon->cmRecovery(string(c.name), c.seconds);
        if (c.logLine)
            EXPECT_TRUE(logged(log, c.logLine));
        else
            EXPECT_TRUE(log.lines().empty());
    }
    // The master's queue is first in first out: had an earlier case sent
    // anything, it would stand before the one past the time-out.
    ASSERT_TRUE(waitForLines(events, 2));
    EXPECT_EQ(linesOf(events),
              (std::vector<std::string>{"master 66", "name cm.past-the-time-out"}));
}

template <class Daemon>
void whileANoticeWaitsForTheMasterNoMoreAreQueued() {
    if (!standin::localHostNameIsLoopback())
        GTEST_SKIP() << "this host's name is not a loopback address";
    standin::ReservedPort masterPort;  // nothing listens on it yet
    ASSERT_GT(masterPort.port(), 0);
    Configured config(masterPort.port());
    std::string events = config.dir + "/master-events";
    Daemon *daemon = theDaemon<Daemon>();
    daemon->setCentralManagerTimeout(10);
    Machine::add_machine(Socket::localHostName());
    {
        LogCapture log(D::ALWAYS | D::JOBFLOW);
        daemon->cmRecovery(string("cm.first"), 11);
        daemon->cmRecovery(string("cm.second"), 12);
        EXPECT_TRUE(logged(log, "cmRecovery: A CMtimeout to "));
    }
    // Once the master answers, the waiting notice goes, and the next
    // silence report sends a new one.
    standin::BackgroundListener master(
        "127.0.0.1", {"master", masterPort.port(), standin::recordNameAnswer(events)}, events);
    ASSERT_TRUE(master.listening());
    ASSERT_TRUE(waitForLines(events, 2));
    daemon->cmRecovery(string("cm.third"), 13);
    ASSERT_TRUE(waitForLines(events, 4));
    EXPECT_EQ(linesOf(events), (std::vector<std::string>{"master 66", "name cm.first", "master 66",
                                                         "name cm.third"}));
}
}  // namespace cm_recovery
