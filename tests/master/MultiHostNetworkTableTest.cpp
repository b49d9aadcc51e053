// Network tables of a parallel step across the hosts of a multi-host site
// (host 1 the job-queue daemon's, every other host an execution daemon with
// a software switch adapter sw<N> of adapter id N on network 5 and the
// aggregate adapter that hands its windows out): the start order of a step
// with two network usages of two instances each and two tasks a host goes
// down the tree (fan-out 2); the daemons exchange their tables along it
// and every host loads the same four complete tables, as each daemon logs
// the tables its adapter loaded. The step is no job-queue daemon's: that
// daemon is held stopped meanwhile, so that its answer to the step's first
// report (it does not know the step, which is then removed) waits.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "testing/LogFileLines.h"
#include "tests/master/MultiHostFixture.h"

namespace multihost {
namespace {
// The complete table of usage key and instance sequence: every task, two a
// host, with the window its host's adapter gave (usage by usage, a task's
// windows of the usage's two tables together: on each host usage 3 gives
// windows 0 to 3, usage 4 windows 4 to 7).
std::string completeTable(int executionHosts, int key, int sequence) {
    std::string text;
    for (int h = 0; h < executionHosts; ++h)
        for (int t = 0; t < 2; ++t)
            text += std::string(text.empty() ? "" : ", ") + "task " + std::to_string(2 * h + t) +
                    " window " + std::to_string(4 * (key - 3) + 2 * t + sequence) + " adapter " +
                    std::to_string(h + 2);
    return text;
}

class NetworkTableTree : public TreeCluster {
  protected:
    explicit NetworkTableTree(int executionHosts) : TreeCluster(executionHosts + 1) {}

    standin::MultiHostShape shape() const override {
        standin::MultiHostShape s = hostsOf(hosts_);
        s.overrides["STARTD_DEBUG"] = "D_JOBFLOW D_HIERARCHICAL D_GENERAL";
        s.machineLines = [](int host) {
            if (host == 1) return std::string();
            const std::string n = std::to_string(host);
            return "    adapter_stanzas = sw" + n + " agg" + n + "\n";
        };
        for (int host = 2; host <= hosts_; ++host) {
            const std::string n = std::to_string(host);
            s.stanzas += "sw" + n + ": type = adapter\n    adapter_type = switch\n"
                         "    network_id = 5\n    switch_node_number = " + n +
                         "\n    adapter_windows = 16\n"
                         "agg" + n + ": type = adapter\n    adapter_type = aggregate\n"
                         "    network_id = 5\n    member_adapters = sw" + n + "\n";
        }
        return s;
    }

    // The tables host's daemon logged as loaded for the step of job number
    // job, by "<key>,<sequence>".
    std::map<std::string, std::string> loaded(int host, int job) const {
        std::map<std::string, std::string> found;
        const std::string mark = "NTBL: The Network Table (";
        const std::string step = ") of step " + site_->hostName(1) + "." + std::to_string(job) +
                                 ".0 is loaded on adapter sw" + std::to_string(host) + ": ";
        for (const std::string &line : linesOf(site_->log(host, "StartdLog"))) {
            const size_t at = line.find(mark), of = line.find(step);
            if (at == std::string::npos || of == std::string::npos || line.back() != '.') continue;
            const std::string id = line.substr(at + mark.size(), of - at - mark.size());
            const size_t rows = of + step.size();
            found[id] = line.substr(rows, line.size() - rows - 1);
        }
        return found;
    }

    void exchangeAlongTheTree() {
        const int executionHosts = hosts_ - 1;
        const int job = 7;
        std::vector<std::string> argv = {NETWORK_START_ORDER, std::to_string(job), user_};
        for (int h = 0; h < executionHosts; ++h)
            argv.push_back(site_->hostName(h + 2) + "=" + std::to_string(2 * h) + "," +
                           std::to_string(2 * h + 1));
        const pid_t schedd = site_->processOn(1, "Tarv_schedd");
        ASSERT_GT(schedd, 0);
        ASSERT_EQ(kill(schedd, SIGSTOP), 0);
        struct Resume {
            pid_t pid;
            ~Resume() { kill(pid, SIGCONT); }
        } resume{schedd};
        ASSERT_EQ(site_->runOn(1, argv), 0);
        const std::map<std::string, std::string> want = {
            {"3,0", completeTable(executionHosts, 3, 0)},
            {"3,1", completeTable(executionHosts, 3, 1)},
            {"4,0", completeTable(executionHosts, 4, 0)},
            {"4,1", completeTable(executionHosts, 4, 1)}};
        for (int host = 2; host <= hosts_; ++host) {
            std::map<std::string, std::string> got;
            for (int i = 0; i < 400 && got != want; ++i) {
                got = loaded(host, job);
                if (got != want) usleep(50000);
            }
            EXPECT_EQ(got, want) << site_->hostName(host);
        }
    }
};

class TwoHostNetworkTables : public NetworkTableTree {
  protected:
    TwoHostNetworkTables() : NetworkTableTree(2) {}
};
class ThreeHostNetworkTables : public NetworkTableTree {
  protected:
    ThreeHostNetworkTables() : NetworkTableTree(3) {}
};
class SevenHostNetworkTables : public NetworkTableTree {
  protected:
    SevenHostNetworkTables() : NetworkTableTree(7) {}
};

TEST_F(TwoHostNetworkTables, EveryHostLoadsTheSameCompleteTables) { exchangeAlongTheTree(); }
TEST_F(ThreeHostNetworkTables, EveryHostLoadsTheSameCompleteTables) { exchangeAlongTheTree(); }
TEST_F(SevenHostNetworkTables, EveryHostLoadsTheSameCompleteTables) { exchangeAlongTheTree(); }
}  // namespace
}  // namespace multihost
