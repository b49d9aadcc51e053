// The job-queue daemon's tree orders down a step's tree across real hosts
// (hosts 2 and 3 at the top, hosts 4 and 5 below host 2), and execution
// daemons of the tree that die or are cut off while the step runs.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/LogFileLines.h"
#include "testing/MultiHostSite.h"
#include "tests/master/MultiHostFixture.h"

namespace {
using multihost::FiveHostCluster;

constexpr int kRmFiles = 17, kKill = 53, kVerify = 55, kVacate = 56, kComplete = 89,
              kPreempt = 95, kResume = 96, kSignal = 219;

// A starter writes its own log (StarterLog.<pid>) while it runs; the
// execution daemon adds it to StarterLog once the step has left. The lines
// of a step's starter that contain text: in StarterLog or in the running
// logs, whichever has more (while a log is being added, both have some).
int linesIn(const std::string &log, const std::string &text) {
    int running = 0;
    const size_t slash = log.rfind('/');
    const std::string dir = log.substr(0, slash), name = log.substr(slash + 1) + ".";
    DIR *d = opendir(dir.c_str());
    for (dirent *e = d ? readdir(d) : nullptr; e; e = readdir(d))
        if (std::string(e->d_name).rfind(name, 0) == 0)
            running += countOf(dir + "/" + e->d_name, text);
    if (d) closedir(d);
    return std::max(countOf(log, text), running);
}

bool waitForLines(const std::string &log, const std::string &text, int times) {
    for (int i = 0; i < 2000; ++i) {
        if (linesIn(log, text) >= times) return true;
        usleep(10000);
    }
    return false;
}

// The task notes each SIGUSR1 and SIGTERM it gets in signals; after a
// SIGTERM it ends once the file go is there, so that an order repeated
// meanwhile still finds the step on its machines.
std::string holdingTask(const std::string &signals, const std::string &go) {
    return "trap 'echo \"usr1 on $(hostname)\" >> " + signals + "' USR1\n" +
           "trap 'echo \"term on $(hostname)\" >> " + signals + "; while [ ! -e " + go +
           " ]; do sleep 0.1; done; exit 0' TERM\n" + "while :; do sleep 1 & wait $!; done\n";
}

// Each order (sent as often as the case says) reaches the execution
// daemon of every host of the step once, whatever level of the tree it is
// on, and each does what the order asks of it. A repeated kill, complete
// or verify finds its guard and changes nothing more.
TEST_F(FiveHostCluster, EachTreeOrderReachesEveryHostOfTheStepOnce) {
    struct Order {
        int code;
        std::vector<std::string> options;
        int times = 1;
    };
    struct Effect {
        const char *log;   // StartdLog, StarterLog, or "signals" (the task's)
        std::string text;  // %s: the step's id; in signals, the host's name follows
        int count;
        bool atLeast = false;  // the job-queue daemon may add orders of its own
    };
    const std::string kill = "H_KILL: received transaction from schedd for step %s.";
    const std::string complete = "H_COMPLETE: received transaction from schedd for step %s.";
    const std::string verify = "H_VERIFY: received transaction from schedd for step %s.";
    struct Case {
        const char *name;
        std::vector<Order> orders;
        std::vector<Effect> effects;
        // The step ends: every machine's end is taken and the central
        // manager hears of it once, with this report (empty: the step
        // goes on).
        const char *report = "";
    } cases[] = {
        {"kill, twice",
         {{kKill, {}, 2}},
         // A machine's REMOVED makes the job-queue daemon send a kill of
         // its own to the machines still running the step.
         {{"StartdLog", kill, 2, true},
          {"StartdLog", "Called kill_job(OK)", 1},
          {"signals", "term on ", 1},
          {"StarterLog", "%s Sending REMOVED status", 1}},
         "report 8 "},
        {"kill with a signal value: the tasks end on the signal, the step as removed",
         {{kKill, {"-v", std::to_string(SIGTERM)}}},
         {{"StartdLog", "Called kill_job(OK)", 1},
          {"signals", "term on ", 1},
          {"StarterLog", "%s Sending REMOVED status", 1},
          {"StarterLog", "%s Sending COMPLETED status", 0}},
         "report 8 "},
        {"vacate",
         {{kVacate, {}}},
         // A machine's VACATED makes the job-queue daemon vacate the step
         // on the machines still running it.
         {{"StartdLog", "H_VACATE_JOB: Received vacate order for step %s.", 1, true},
          {"signals", "term on ", 1},
          {"StarterLog", "%s Sending VACATED status", 1}}},
        {"complete, twice",
         {{kComplete, {}, 2}},
         {{"StartdLog", complete, 2},
          {"StarterLog", "%s Received COMPLETE JOB command.", 1},
          {"signals", "term on ", 1},
          {"StarterLog", "%s Sending COMPLETED status", 1}},
         "report 10 "},
        {"verify, twice",
         {{kVerify, {}, 2}},
         {{"StartdLog", verify, 2},
          {"StartdLog", "VERIFY_JOB: Step %s", 0},
          {"signals", "term on ", 0}}},
        {"preempt, then resume",
         {{kPreempt, {"-p", "1"}}, {kResume, {}}},
         {{"StartdLog", "H_PREEMPT_JOB: Received preempt order for step %s.", 1},
          {"StarterLog", "%s Received PREEMPT JOB command.", 1},
          {"StarterLog", "%s Received UNPREEMPT JOB command.", 1}}},
        {"signal SIGUSR1",
         {{kSignal, {"-v", std::to_string(SIGUSR1)}}},
         {{"signals", "usr1 on ", 1}, {"signals", "term on ", 0}}},
        {"remove the step's files",
         {{kRmFiles, {}}},
         {{"StartdLog", "H_RM_STARTD_FILES: The Schedd has terminated job step %s ", 1},
          {"signals", "term on ", 1},
          {"StarterLog", "%s Sending VACATED status", 1}}},
    };
    bool first = true;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (!first) {
            ASSERT_NO_FATAL_FAILURE(makeSite());
        }
        first = false;
        const std::string signals = site_->dir + "/stdio/signals", go = site_->dir + "/stdio/go";
        const std::string id = startTreeStep(holdingTask(signals, go));
        ASSERT_FALSE(id.empty());
        for (const Order &order : c.orders)
            for (int i = 0; i < order.times; ++i)
                ASSERT_TRUE(treeOrder(id, order.code, order.options)) << order.code;
        auto each = [&](const std::function<void(const std::string &, const std::string &,
                                                 const Effect &)> &check) {
            for (int host = 2; host <= 5; ++host) {
                const std::string name = site_->hostName(host);
                SCOPED_TRACE(name);
                for (const Effect &e : c.effects) {
                    const bool own = std::string(e.log) == "signals";
                    std::string text = own ? e.text + name : e.text;
                    if (const size_t at = text.find("%s"); at != std::string::npos)
                        text.replace(at, 2, id);
                    check(own ? signals : site_->log(host, e.log), text, e);
                }
            }
        };
        // The orders have all arrived (their receipt is logged before the
        // step can end); then the tasks may end.
        each([&](const std::string &log, const std::string &text, const Effect &e) {
            if (std::string(e.log) == "StartdLog" && e.count > 0) {
                EXPECT_TRUE(waitFor(log, text, e.count)) << e.log << ": " << text;
            }
        });
        std::ofstream(go) << "go\n";
        // What must come is waited for; what must not has had the time the
        // orders' effects took.
        each([&](const std::string &log, const std::string &text, const Effect &e) {
            if (e.count > 0) {
                EXPECT_TRUE(waitForLines(log, text, e.count)) << e.log << ": " << text;
            }
        });
        if (*c.report) {
            EXPECT_TRUE(waitFor(events(), c.report + id + " "));
            const std::string job = id.substr(0, id.rfind('.'));
            EXPECT_TRUE(waitFor(scheddLog(),
                                "Job " + job + ", jobRef count decremented to 0. Job deleted."));
            EXPECT_EQ(countOf(events(), c.report + id + " "), 1);
        }
        each([&](const std::string &log, const std::string &text, const Effect &e) {
            if (e.atLeast) {
                EXPECT_GE(linesIn(log, text), e.count) << e.log << ": " << text;
            } else {
                EXPECT_EQ(linesIn(log, text), e.count) << e.log << ": " << text;
            }
        });
    }
}

// The completion code the central manager heard for a step, or -1.
int completionOf(const std::string &events, const std::string &stepId) {
    const std::string mark = "report 10 " + stepId + " ";
    for (const std::string &line : linesOf(events)) {
        if (line.rfind(mark, 0) != 0) continue;
        std::istringstream words(line.substr(mark.size()));
        long dispatched = 0;
        int code = -1;
        if (words >> dispatched >> code) return code;
    }
    return -1;
}

// Whether text stands in the file within 80 s, for what waits for the
// daemons' 30 s timer.
bool waitLong(const std::string &path, const std::string &text) {
    for (int i = 0; i < 4; ++i)
        if (waitFor(path, text)) return true;
    return false;
}

// A task that runs until the test makes the file go, or go.<its host>.
std::string taskUntil(const std::string &go) {
    return "while [ ! -e " + go + " ] && [ ! -e " + go + ".$(hostname) ]; do sleep 0.1; done\n";
}

// An execution daemon of the step's tree killed with signal 9 while the
// step runs: its master starts it again, the new daemon takes up the
// starter that outlived it, and when the tasks end the step ends right
// with every machine's end reported once.
TEST_F(FiveHostCluster, AStepOutlivesAKilledExecutionDaemonOfItsTree) {
    struct Case {
        const char *name;
        int host;
    } cases[] = {{"a leaf", 4}, {"the middle node", 2}};
    bool first = true;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (!first) {
            ASSERT_NO_FATAL_FAILURE(makeSite());
        }
        first = false;
        const std::string go = site_->dir + "/stdio/go";
        const std::string id = startTreeStep(taskUntil(go));
        ASSERT_FALSE(id.empty());
        const std::string startdLog = site_->log(c.host, "StartdLog");
        const pid_t daemon = site_->processOn(c.host, "Tarv_startd");
        ASSERT_GT(daemon, 0);
        ASSERT_EQ(kill(daemon, SIGKILL), 0);
        ASSERT_TRUE(waitFor(site_->log(c.host, "MasterLog"), "died due to signal 9"));
        ASSERT_TRUE(waitFor(startdLog, "Listening on stream port", 2));
        std::ofstream(go) << "go\n";

        // The new daemon reports the step's status again, up the tree: a
        // leaf's report opens its parent's collection, which then waits
        // for the other child (whose end went to the job-queue daemon
        // directly) until the collection is forced, 30 s on.
        ASSERT_TRUE(waitLong(events(), "report 10 " + id + " "));
        const std::string job = id.substr(0, id.rfind('.'));
        ASSERT_TRUE(
            waitFor(scheddLog(), "Job " + job + ", jobRef count decremented to 0. Job deleted."));
        EXPECT_EQ(countOf(events(), "report 10 " + id + " "), 1);
        EXPECT_EQ(completionOf(events(), id), 0);
        for (int host = 2; host <= 5; ++host) {
            const std::string name = site_->hostName(host);
            EXPECT_EQ(countOf(scheddLog(), "STATUS_UPDATE: Step " + id +
                                               " receiving status COMPLETED from Startd on machine " +
                                               name + "."),
                      1)
                << name << ": its end, once";
        }
        EXPECT_EQ(countOf(startdLog, ", taken over at start-up, has ended."), 1)
            << "the new daemon took the starter up";
    }
}

// A leaf (host5) cut off from every other host while the step runs, then
// the step killed or vacated from the job-queue daemon: the leaf's parent
// (host2) cannot pass the order on and tells the job-queue daemon, which
// counts the leaf's share as the order would have left it; the parent's
// collection, still lacking the leaf's report, goes to the job-queue
// daemon forced once 30 s have passed. The step ends once. A kill reaches
// the leaf once it is back, while the step still runs elsewhere (host3's
// task holds out); a vacate is not sent again (the step may have been
// started anew by then), so the leaf's task ends on its own, and that end
// changes nothing more.
TEST_F(FiveHostCluster, ALeafCutOffMidStepIsLeftOutOfItsParentsForcedReport) {
    struct Case {
        const char *name;
        bool kill;           // else a vacate, which host3's VACATED sets off
        const char *status;  // what the reached machines' starters send
    } cases[] = {
        {"a kill", true, "REMOVED"},
        {"a vacate", false, "VACATED"},
    };
    bool first = true;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (!first) {
            ASSERT_NO_FATAL_FAILURE(makeSite());
        }
        first = false;
        const std::string go = site_->dir + "/stdio/go", release = site_->dir + "/stdio/release";
        // host3's task ends on a SIGTERM only once the test releases it.
        const std::string holdOut = "if [ \"$(hostname)\" = host3 ]; then trap 'while [ ! -e " +
                                    release + " ]; do sleep 0.1; done; exit 0' TERM; fi\n";
        const std::string id = startTreeStep((c.kill ? holdOut : "") + taskUntil(go));
        ASSERT_FALSE(id.empty());
        ASSERT_TRUE(site_->setLink(5, false));
        if (c.kill) {
            ASSERT_TRUE(killFromTheJobQueueDaemon(id));
        } else {
            ASSERT_TRUE(treeOrder(id, kVacate, {}, {"host3"}));
        }
        EXPECT_TRUE(waitFor(scheddLog(), "H_FAILURE:The Hierarchical communication failed on "
                                         "node host5 for step " + id));
        // The timer is the daemon's: 30 s from the collection's start, seen
        // at its next pass.
        const std::string parentLog = site_->log(2, "StartdLog");
        EXPECT_TRUE(waitLong(parentLog, "Forcing Hierarchical update " + id));
        const std::string sent = id + " Sending " + c.status + " status";
        for (int host = 2; host <= 4; ++host) {
            if (host == 3 && c.kill) continue;  // its task holds out
            EXPECT_TRUE(waitFor(site_->log(host, "StarterLog"), sent)) << host;
        }
        EXPECT_EQ(countOf(site_->log(5, "StarterLog"), sent), 0) << "the order never reached the leaf";

        const std::string report = "report 8 " + id + " ";
        if (!c.kill) {
            ASSERT_TRUE(waitFor(events(), report));
        }
        ASSERT_TRUE(site_->setLink(5, true));
        const char *end = "COMPLETED";
        if (c.kill) {
            end = "REMOVED";
            EXPECT_TRUE(waitLong(site_->log(5, "StarterLog"), sent)) << "the kill reached the leaf";
            EXPECT_EQ(countOf(events(), report), 0) << "the step still runs";
            std::ofstream(release) << "go\n";
            EXPECT_TRUE(waitFor(site_->log(3, "StarterLog"), sent));
            ASSERT_TRUE(waitFor(events(), report));
        }
        std::ofstream(go) << "go\n";
        EXPECT_TRUE(waitFor(site_->log(5, "StarterLog"), id + " Sending " + end + " status"));
        if (!c.kill) {
            EXPECT_TRUE(waitFor(scheddLog(), "Step " + id + " receiving status " + end +
                                                 " from Startd on machine host5."));
        }
        EXPECT_EQ(countOf(events(), report), 1);
    }
}

// Seven hosts: host3 (node 1 of the step's tree) passes orders on to host6
// and host7 (nodes 4 and 5).
class SevenHostCluster : public multihost::TreeCluster {
  protected:
    SevenHostCluster() : TreeCluster(7) {}
};

// A child whose parent no longer has the step (its share ended there and
// went to the job-queue daemon directly) sends its report to the
// job-queue daemon itself.
TEST_F(SevenHostCluster, AReportThatItsParentDoesNotKnowGoesToTheJobQueueDaemon) {
    const std::string go = site_->dir + "/stdio/go";
    const std::string id = startTreeStep(taskUntil(go));
    ASSERT_FALSE(id.empty());
    std::ofstream(go + ".host3") << "go\n";
    const std::string receiving = "STATUS_UPDATE: Step " + id + " receiving status ";
    // host3's end joins the collection its children's start reports
    // opened, which waits for both children's next report until it is
    // forced, 30 s on.
    ASSERT_TRUE(waitLong(scheddLog(), receiving + "COMPLETED from Startd on machine host3."));
    ASSERT_TRUE(waitFor(site_->log(3, "StartdLog"), "Removing status files:"));

    // A verify to host6 alone opens its collection, which goes up the
    // tree: to host3.
    ASSERT_TRUE(treeOrder(id, kVerify, {}, {"host6"}));
    const std::string childLog = site_->log(6, "StartdLog");
    EXPECT_TRUE(waitFor(childLog, "H_STATUS_SEND: The Startd on host3, does not recognize job step " +
                                      id + ". The status will be sent to Schedd on host1."));
    EXPECT_TRUE(waitFor(scheddLog(), "H_" + receiving + "RUNNING from Startd on machine host6."));

    // The last ends may again wait for a collection's forced report.
    std::ofstream(go) << "go\n";
    ASSERT_TRUE(waitLong(events(), "report 10 " + id + " "));
    const std::string job = id.substr(0, id.rfind('.'));
    ASSERT_TRUE(waitFor(scheddLog(), "Job " + job + ", jobRef count decremented to 0. Job deleted."));
    EXPECT_EQ(countOf(events(), "report 10 " + id + " "), 1);
    EXPECT_EQ(completionOf(events(), id), 0);
    for (int host = 2; host <= 7; ++host)
        EXPECT_EQ(countOf(scheddLog(), receiving + "COMPLETED from Startd on machine " +
                                           site_->hostName(host) + "."),
                  1)
            << host << ": its end, once";
}

}  // namespace
