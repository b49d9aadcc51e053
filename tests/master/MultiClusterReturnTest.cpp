// RemoteReturnCmd (136) in the issuing cluster east
// (tests/master/MultiClusterFixture.h): a result from a job-queue daemon of
// west is answered and passed on to the waiting command process on e2.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/HostNamespace.h"
#include "testing/LogFileLines.h"
#include "tests/master/MultiClusterFixture.h"

namespace {
using multihost::MultiCluster;
using multihost::fileText;

// Given both to the command process at its start and to each record as the port to return to, so
// the two must agree.
constexpr int kCommandPort = 9700;

TEST_F(MultiCluster, AResultFromAnotherClusterReachesTheWaitingCommandProcess) {
    const std::string events = site_->dir + "/command-events";
    standin::HostNamespace::Launch launch;
    // The process runs in e2's namespace and is pointed at e2's own configuration.
    launch.env = {{"TARV_CONFIG", site_->hostDir(host("e2")) + "/Tarv.cfg"}};
    ASSERT_GT(site_->hostNamespace(host("e2"))
                  .spawn({COMMAND_PROCESS_STANDIN, site_->address(host("e2")),
                          std::to_string(kCommandPort), events},
                         launch),
              0);
    // A result sent before the process is ready could find nobody to take it.
    ASSERT_TRUE(waitFor(events, "ready"));
    // Sends command 136 to e1 from the given host and returns what was printed. The exit status is
    // dropped, so callers judge by the text or by the logs.
    auto request = [this](const std::string &from, const std::vector<std::string> &form,
                          bool noAnswer = false) {
        std::vector<std::string> argv = {CLUSTER_REQUEST};
        if (noAnswer) argv.push_back("-n");
        argv.insert(argv.end(), {"e1", "136"});
        argv.insert(argv.end(), form.begin(), form.end());
        int status = -1;
        return site_->outputOn(host(from), argv, &status);
    };
    // Puts the fields in the order cluster_request gets them: record("-9", "e2", "143", "1",
    // "moved") becomes return -9 e2 9700 143 1 moved, which the command process writes as 136
    // rc=-9 cmd=143 flags=1 messages=moved.
    auto record = [](const char *rc, const char *dest, const char *cmd, const char *flags,
                     const char *text) {
        return std::vector<std::string>{"return", rc,   dest, std::to_string(kCommandPort),
                                        cmd,      flags, text};
    };
    // The answer tells whether the record could be read, not whether it was delivered: garbage
    // gets ack 0, while a readable result for an unknown host still gets ack 1. To e1, w2 is as
    // unknown as nowhere.
    struct Case {
        const char *name;
        const char *from;
        std::vector<std::string> form;
        const char *answer;
        const char *delivered;  // the command process's line, or null
        const char *logged;     // e1's line, or null
    } cases[] = {
        {"garbage", "w2", {"garbage"}, "ack 0\n", nullptr, "Cannot returnData object."},
        {"a host unknown here", "w1", record("0", "nowhere", "135", "1", "lost"), "ack 1\n",
         nullptr, "Could not obtain machine object for host nowhere."},
        {"a host of the other cluster", "w1", record("0", "w2", "135", "1", "there"), "ack 1\n",
         nullptr, "Could not obtain machine object for host w2."},
        {"a command's result", "w1", record("0", "e2", "135", "1", "done"), "ack 1\n",
         "136 rc=0 cmd=135 flags=1 messages=done", nullptr},
        {"a job move's result", "w2", record("-9", "e2", "143", "1", "moved"), "ack 1\n",
         "136 rc=-9 cmd=143 flags=1 messages=moved",
         "The moved job's former Schedd is not told (rc = -9)."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(request(c.from, c.form), c.answer);
        // A null skips the check here; that nothing was delivered in those cases is settled by the
        // count at the end.
        if (c.delivered) {
            EXPECT_TRUE(waitFor(events, c.delivered));
        }
        if (c.logged) {
            EXPECT_TRUE(waitFor(scheddLog("e1"), c.logged));
        }
    }
    // east's own daemon is no daemon of another cluster.
    request("e2", record("0", "e2", "135", "1", "own"), true);
    // Waiting for the refusal puts the count below after e1 has dealt with this last request.
    EXPECT_TRUE(waitFor(scheddLog("e1"), "e2 is no Schedd of another cluster of the multicluster"));
    // Two of the five cases name a delivered line; a third line would mean that a refused or
    // undeliverable result got through.
    EXPECT_EQ(countOf(events, "136 "), 2) << fileText(events);
}

}  // namespace
