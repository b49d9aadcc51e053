// Mail between the clusters east and west (tests/master/MultiClusterFixture.h):
// RemoteMailCmd (139) delivered to a user of the receiving host, ForwardMailCmd
// (149) relayed to the named cluster's job-queue daemons in turn, and both
// refused from a host that is no job-queue daemon of another cluster.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/LogFileLines.h"
#include "tests/master/MultiClusterFixture.h"

namespace {
using multihost::MultiCluster;
using multihost::fileText;

class MultiClusterMail : public MultiCluster {
  protected:
    // cluster_request run on from, to the job-queue daemon of to: what it
    // printed (without waiting for an answer when noAnswer).
    std::string mail(const std::string &from, const std::string &to, int number,
                     const std::vector<std::string> &form, bool noAnswer = false) {
        std::vector<std::string> argv = {CLUSTER_REQUEST};
        if (noAnswer) argv.push_back("-n");
        argv.insert(argv.end(), {to, std::to_string(number)});
        argv.insert(argv.end(), form.begin(), form.end());
        int status = -1;
        const std::string out = site_->outputOn(host(from), argv, &status);
        return status == 0 ? out : "exit " + std::to_string(status) + ": " + out;
    }
    std::vector<std::string> texts(const std::string &cluster, const std::string &user,
                                   const std::string &subject) const {
        return {"texts", cluster, user, "submitter.west", subject, "the body of " + subject};
    }
    std::string sink(const std::string &name) const { return site_->mail(host(name)); }
    // The line the job-queue daemon logs when it refuses a sender: a
    // machine of its own cluster is refused by the request, a stranger at
    // the connection.
    static std::string refusal(const std::string &from) {
        return from == "x1" ? "the machine x1 is not a configured machine"
                            : from + " is no Schedd of another cluster of the multicluster";
    }
};

TEST_F(MultiClusterMail, RemoteMailReachesALocalUserOnlyFromAnotherClustersDaemon) {
    struct Case {
        const char *name;
        const char *from;
        std::vector<std::string> form;
        bool refused;
        bool mailed;
    } cases[] = {
        {"garbage from west", "w1", {"garbage"}, false, false},
        {"cut after the cluster", "w2", {"cut", "west"}, false, false},
        {"a user unknown here", "w1", texts("west", "tvst-nobody", "unknown"), false, false},
        {"from east's own daemon", "e2", texts("west", user_, "from-e2"), true, false},
        {"from a host of neither cluster", "x1", texts("west", user_, "from-x1"), true, false},
        {"from a daemon of west", "w1", texts("west", user_, "from-w1"), false, true},
        {"naming any cluster", "w2", texts("north", user_, "from-w2"), false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.refused) {
            mail(c.from, "e1", 139, c.form, true);
            EXPECT_TRUE(waitFor(scheddLog("e1"), refusal(c.from)));
        } else {
            EXPECT_EQ(mail(c.from, "e1", 139, c.form), "ack 1\n") << "the answer after anything read";
        }
    }
    // Mail goes out in the order it was taken: the last one taken came last.
    ASSERT_TRUE(waitFor(sink("e1"), "the body of from-w2"));
    const std::string mails = fileText(sink("e1"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.form.size() < 6) continue;
        const std::string subject = "Subject: " + c.form[4] + "\n";
        EXPECT_EQ(mails.find(subject) != std::string::npos, c.mailed) << mails;
    }
    EXPECT_NE(mails.find("To: " + user_ + "@submitter.west\n"), std::string::npos) << mails;
    EXPECT_EQ(countOf(sink("e1"), "Subject: "), 2) << "garbage, a cut request and strangers mail nobody";
    EXPECT_EQ(fileText(sink("e2")), "") << "mail is delivered where it was sent";
}

TEST_F(MultiClusterMail, ForwardedMailGoesToTheNamedClustersDaemonsInTurn) {
    // West's two daemons are the candidates; the first takes it.
    EXPECT_EQ(mail("w1", "e2", 149, texts("west", user_, "relayed")), "ack 1\n");
    ASSERT_TRUE(waitFor(sink("w1"), "the body of relayed"));
    EXPECT_EQ(countOf(scheddLog("e2"), "RemoteMailOutboundTransaction: user = " + user_), 1);
    EXPECT_EQ(fileText(sink("w2")), "");

    // Neither a stranger nor east's own daemon is relayed for.
    for (const char *from : {"x1", "e1"}) {
        SCOPED_TRACE(from);
        mail(from, "e2", 149, texts("west", user_, std::string("from-") + from), true);
        EXPECT_TRUE(waitFor(scheddLog("e2"), refusal(from)));
    }

    // A cluster the configuration does not know: nothing is relayed.
    EXPECT_EQ(mail("w2", "e2", 149, texts("north", user_, "nowhere")), "ack 1\n");
    EXPECT_TRUE(waitFor(scheddLog("e2"), "No inbound schedd is configured for cluster \"north\""));

    // With w1's daemons gone, the relay moves on to w2 after its tries.
    ASSERT_EQ(site_->stopMaster(host("w1")), 0);
    EXPECT_EQ(mail("w2", "e2", 149, texts("west", user_, "to-w2")), "ack 1\n");
    EXPECT_TRUE(waitFor(sink("w2"), "the body of to-w2"));
    EXPECT_EQ(countOf(sink("w1"), "Subject: "), 1);
    EXPECT_EQ(countOf(sink("w2"), "Subject: "), 1) << "only the mail relayed while w1 was gone";

    // With both gone, east's administrators hear of it, quoting the mail.
    ASSERT_EQ(site_->stopMaster(host("w2")), 0);
    EXPECT_EQ(mail("w1", "e2", 149, texts("west", user_, "lost")), "ack 1\n");
    EXPECT_TRUE(waitFor(sink("e2"), "An error occurred while trying to contact cluster west."));
    EXPECT_TRUE(waitFor(sink("e2"), "the body of lost"));
    EXPECT_EQ(fileText(sink("e2")).find("To: root"), 0u) << fileText(sink("e2"));
    EXPECT_EQ(countOf(scheddLog("e2"), "RemoteMailOutboundTransaction: user = "), 3)
        << "one relay queued per mail";
}

}  // namespace
