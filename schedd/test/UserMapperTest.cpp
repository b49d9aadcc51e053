// The cluster's user mapper exit run for real (shell scripts as the exit)
// and the credential a remote job takes from its outcome.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "runtime/base/Log.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/security/Administrator.h"
#include "runtime/security/Credential.h"
#include "schedd/LmDaemon.h"
#include "schedd/ScheddJob.h"
#include "schedd/test/ScheddTestSupport.h"

namespace {

// Each test gets its own site and daemon. SetUp sends the default log to a file in the site, which
// is what logged() reads back; TearDown clears the printer and the daemon pointer while the site
// member still exists.
class UserMapper : public ::testing::Test {
  protected:
    void SetUp() override {
        schedd_test::installModel();
        signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(setAdministrator(string("root")), 0);
        daemon_ = new LmDaemon(1);
        LmDaemon::theLmDaemon = daemon_;
        configure(true);
        auto *printer = new PrinterToFile(log().c_str(), 0, true);
        printer->setDebugFlags(D::ALWAYS);
        Printer::setDefPrinter(printer);
    }
    void TearDown() override {
        Printer::setDefPrinter(nullptr);
        LmDaemon::theLmDaemon = nullptr;
    }
    std::string log() const { return site.dir + "/ScheddLog"; }
    int logged(const std::string &text) const {
        std::ifstream in(log());
        std::string line;
        int n = 0;
        while (std::getline(in, line)) n += line.find(text) != std::string::npos;
        return n;
    }

    // The mapper exit is mapper.sh in the site; rootJobs sets ALLOW_ROOT_JOBS.
    void configure(bool withMapper, bool rootJobs = false) {
        site.installConfig("ADMIN_FILE = " + site.dir + "/Tarv_admin\nTARV_ADMIN = root\n" +
                           (withMapper ? "CLUSTER_USER_MAPPER = " + mapper() + "\n" : "") +
                           (rootJobs ? "ALLOW_ROOT_JOBS = true\n" : ""));
    }
    std::string mapper() const { return site.dir + "/mapper.sh"; }
    // chmod sets the mode exactly as given, whatever the umask, so the default is executable and
    // 0644 gives a script that is present but cannot be run.
    void writeMapper(const std::string &body, mode_t mode = 0755) {
        site.write("mapper.sh", "#!/bin/sh\n" + body);
        ASSERT_EQ(chmod(mapper().c_str(), mode), 0);
    }

    schedd_test::ScratchSite site{"user-mapper", "localhost: type = machine\n", false};
    LmDaemon *daemon_ = nullptr;
};

// A printed name outweighs exit status 1 or a kill: both rows still succeed. Exit 200 fails even
// after a name, because the status is taken as a signed byte, 200 - 256 = -56, and comes out
// negative.
TEST_F(UserMapper, TheExitsOutputAndStatusDecideTheMappedName) {
    struct Case {
        const char *what;
        std::string body;
        int rc;
        std::string mapped;  // when rc is 0
        const char *message;  // part of the message when rc is -1
    };
    const std::string nineThousand(9000, 'x');
    const Case cases[] = {
        {"the first line only", "echo mapped_user; echo more\n", 0, "mapped_user", ""},
        {"a lone newline is an empty name", "echo\n", 0, "", ""},
        {"exit 1 after a name succeeds", "echo bob; exit 1\n", 0, "bob", ""},
        {"exit 200 is rc -56", "echo bob; exit 200\n", -1, "", "7628-832"},
        {"killed after printing", "echo carol; kill -9 $$\n", 0, "carol", ""},
        {"nothing printed", "exit 0\n", -1, "", "7628-831"},
        {"no newline in 9,000 bytes: the first 8,192",
         "printf '%s' '" + nineThousand + "'\n", 0, std::string(8192, 'x'), ""},
        {"a full standard error does not stall it",
         "yes 'to the log' | head -c 200000 >&2; echo dave\n", 0, "dave", ""},
        {"each value an argument of its own, nothing run by a shell",
         "printf '%s|%s|%s\\n' \"$1\" \"$2\" \"$3\"\n", 0, "a b;touch x|west $(id)|1", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        writeMapper(c.body);
        string user("a b;touch x"), cluster("west $(id)"), mapped, message;
        // Only the row whose text holds the word argument keeps the names with blanks and shell
        // characters; the others get ann and west. Rewording that row's text would change its
        // input.
        if (std::string(c.what).find("argument") == std::string::npos) user = "ann", cluster = "west";
        EXPECT_EQ(daemon_->userMapperProcess(user, cluster, mapped, message), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(std::string(mapped.c_str()), c.mapped);
        }
        EXPECT_NE(std::string(message.c_str()).find(c.message), std::string::npos) << message.c_str();
        if (c.rc == -1 && std::string(c.message) == "7628-832") {
            EXPECT_NE(std::string(message.c_str()).find("rc = -56"), std::string::npos);
        }
    }
    // The user value contains touch x; a shell that ran it would create a file x, and the site
    // must not have one.
    EXPECT_NE(access((site.dir + "/x").c_str(), F_OK), 0);
    // Standard error reaches the log under the exit's label, bounded.
    const int copied = logged("Cluster User Mapper: to the log");
    // The script writes 200,000 bytes of an 11-byte line, which makes 18,181 whole lines. Fewer
    // may be copied, but over 1,000 must arrive, and 20,000 would be more than was written.
    EXPECT_GT(copied, 1000);
    EXPECT_LT(copied, 20000);

    // Present but not executable: its errno and text.
    writeMapper("echo bob\n", 0644);
    string user("ann"), cluster("west"), mapped, message;
    EXPECT_EQ(daemon_->userMapperProcess(user, cluster, mapped, message), -1);
    EXPECT_NE(std::string(message.c_str()).find("7628-826"), std::string::npos) << message.c_str();
    // 13 is EACCES on Linux, which exec gives for a file with no execute bit, even to root.
    EXPECT_NE(std::string(message.c_str()).find("errno=13"), std::string::npos) << message.c_str();
}

TEST_F(UserMapper, ARemoteJobTakesTheLocalUserOfTheMappedOrSubmittingName) {
    const passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    LmJob *job = schedd_test::makeJob("east1", 7, {0});
    ASSERT_NE(job, nullptr);
    // What the other cluster sent: a name with ids of its own.
    auto *claimed = new Credential;
    claimed->insert(ZQ_CredentialUserName, Element::allocate_string("nobody"));
    // The uid 4242 sent along must not survive: the accepted rows expect the uid that this
    // system's user database gives for the name.
    claimed->insert(ZQ_CredentialUid, Element::allocate_int64(4242));
    job->submittingCredential(*claimed);
    ScheddJob record(job, *daemon_);
    job->rel_ref("test");  // the record holds the job

    struct Case {
        const char *what;
        bool withMapper, rootJobs;
        int rc;
        const char *mapped;
        const char *refusal;  // empty: the job takes the user
        uid_t uid;
        // 0x2000 is expected in just the rows where the mapped name was taken; rows that fall back
        // to the submitting name expect 0.
        int flags;
    };
    const Case cases[] = {
        {"mapped to a user of this cluster", true, false, 0, "nobody", "", nobody->pw_uid, 0x2000},
        {"mapped to no user here", true, false, 0, "no-such-user-here", "7628-829", 0, 0},
        {"mapped to root without root jobs", true, false, 0, "root", "7628-829", 0, 0},
        {"mapped to root with root jobs", true, true, 0, "root", "", 0, 0x2000},
        {"rc 1 keeps the submitting name, looked up here", true, false, 1, "", "", nobody->pw_uid, 0},
        {"no mapper: the submitting name, looked up here", false, false, -1, "", "", nobody->pw_uid,
         0},
        {"a failed run gives its own text", true, false, -1, "", "the run's text", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The configuration is installed anew for each row, as the outcome depends on the mapper
        // and root settings: the same name root is refused in one row and accepted with uid 0 in
        // the next.
        configure(c.withMapper, c.rootJobs);
        // A null result means the job took the user; otherwise the returned text says why not, and
        // the unique_ptr frees it.
        std::unique_ptr<string> refusal(daemon_->mapUserCredential(
            &record, c.rc, string(c.mapped), string("the run's text")));
        if (*c.refusal) {
            ASSERT_NE(refusal, nullptr);
            EXPECT_NE(std::string(refusal->c_str()).find(c.refusal), std::string::npos)
                << refusal->c_str();
            // The job is shared by the rows, so after a refusal its credential may be left from an
            // earlier row and is not looked at.
            continue;
        }
        // The streamed text is evaluated only if the check fails, which is when refusal is not
        // null.
        EXPECT_EQ(refusal, nullptr) << refusal->c_str();
        ASSERT_NE(job->credential(), nullptr);
        EXPECT_EQ(job->credential()->uid(), c.uid);
        EXPECT_EQ(job->credential()->flags(), c.flags);
        EXPECT_TRUE(job->credential()->resolved());
    }
}

}  // namespace
