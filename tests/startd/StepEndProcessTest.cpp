// A step's status and end through the real execution daemon: the starter
// stand-in reports by its step's script, the job-queue stand-in records
// and acknowledges what the daemon forwards, and the step's files end in
// the terminated directory until RmStartdFiles removes them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "runtime/store/StatusFile.h"
#include "testing/JobStartStandin.h"
#include "testing/StartdSite.h"
#include "testing/StatusSinkStandin.h"

namespace {
using standin::SiteProgram;
using standin::StartdSite;
using standin::StartOrder;
using standin::StatusSink;

constexpr long kWaitMs = 20000;

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

class StepEndProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(site.ready());
        site.useStarter(STARTER_STANDIN);
        site.configure();
        ASSERT_TRUE(sink.listening());
    }

    std::unique_ptr<SiteProgram> startDaemon() {
        std::remove(site.log().c_str());
        auto daemon = site.start(TARV_STARTD, {"Tarv_startd", "-f", "-c", site.comm().c_str()},
                                 site.daemonEnv());
        for (long waited = 0; waited < kWaitMs; waited += 10) {
            if (standin::countLines(site.log(), "Listening on stream port") > 0) return daemon;
            if (daemon->exitCode(10) != -1) break;
        }
        ADD_FAILURE() << "the daemon did not start: " << readFile(site.log());
        return daemon;
    }

    // Starts a step of that job number whose starter runs script.
    std::string startStep(int job, const std::string &script) {
        StartOrder order;
        order.machine = ".";
        order.jobNumber = job;
        const std::string id = standin::stepIdOf(order);
        site.writeScript(id, script);
        EXPECT_EQ(standin::sendJobStart(site.streamPort(), order), 1) << readFile(site.log());
        return id;
    }

    std::string terminated(const char *prefix, const std::string &id) const {
        return site.execute() + "/terminated/" + prefix + "." + id;
    }

    std::string events() const { return site.dir() + "/schedd-events"; }
    std::string all() const {
        return "--- schedd\n" + readFile(events()) + "--- starter\n" +
               readFile(site.starterEvents()) + "--- log\n" + readFile(site.log());
    }

    StartdSite site;
    StatusSink sink{site.scheddPort(), site.dir() + "/schedd-events"};
};

// One step: each state the starter reports is forwarded, but a ready
// report after a running one; the end goes with its usage, the files wait
// in the terminated directory, and RmStartdFiles removes them.
TEST_F(StepEndProcess, OneStepFromStartToTheRemovalOfItsFiles) {
    auto daemon = startDaemon();
    const std::string id = startStep(1, "state 2\nstate 4\nstate 2\nusage 7 1\nstate 11\nexit 0\n");
    sink.answer(id, "RUNNING", 99);
    ASSERT_TRUE(standin::waitForLines(events(), "60 " + id)) << all();
    ASSERT_TRUE(standin::waitForLines(events(), "63 " + id + " COMPLETED")) << all();
    const std::string e = events();
    // 2 and 4 forwarded, the 2 after the 4 not.
    EXPECT_EQ(standin::countLines(e, "63 " + id + " STARTING ack 1"), 1) << all();
    EXPECT_EQ(standin::countLines(e, "63 " + id + " RUNNING ack 99"), 1) << all();
    EXPECT_EQ(standin::countLines(e, "networks "), 1) << all();
    EXPECT_EQ(standin::countLines(e, "63 " + id), 3) << all();
    EXPECT_TRUE(
        standin::waitForLines(site.log(), "had status->old_state = RUNNING so not sending"));
    // The usage the starter reported at the end, with the last event.
    EXPECT_EQ(standin::countLines(e, "60 " + id + " COMPLETED utime 7 events 1 ack 1"), 1) << all();
    for (const char *prefix : {"job_status", "job_usage"}) {
        EXPECT_TRUE(exists(terminated(prefix, id))) << prefix << all();
        EXPECT_FALSE(exists(site.execute() + "/" + prefix + "." + id)) << prefix;
    }
    // Its starter's end after the report: no recovery.
    EXPECT_TRUE(standin::waitForLines(site.log(), "It was probably removed when starter reported"));
    EXPECT_EQ(standin::countLines(site.starterEvents(), "argv Tarv_starter -r"), 0);
    ASSERT_TRUE(standin::sendRmStartdFiles(site.streamPort(), id));
    EXPECT_TRUE(standin::waitForLines(site.log(), "Removing status files:"));
    for (long waited = 0; waited < kWaitMs && exists(terminated("job_status", id)); waited += 10)
        usleep(10000);
    EXPECT_FALSE(exists(terminated("job_status", id)));
    EXPECT_FALSE(exists(terminated("job_usage", id)));
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    EXPECT_EQ(daemon->exitCode(kWaitMs), 0) << all();
}
}  // namespace
