// zqracctmrg as a real process against the real job-queue daemon: its
// history merged once into a new file and emptied only after that, each
// host's outcome on its own line, the daemon's refusal of a caller it
// cannot prove, a name already taken in the output directory, and the
// refused command lines.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <rpc/xdr.h>
#include <glob.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/model/Job.h"
#include "runtime/security/test/SecurityTestUsers.h"
#include "runtime/store/HistoryStream.h"
#include "schedd/ScheddModel.h"
#include "testing/ManagerStandin.h"
#include "testing/SubmitStandinSite.h"

namespace {
// Runs the command as a child process and compares its exit status, its exact output and the files
// it leaves behind. The fixture writes a history of three job records, keeps the raw bytes for
// later comparison, configures the site and only then starts the daemon. The last test does
// without that daemon: scripted listeners on loopback addresses play the hosts, so that one can
// break off in mid-transfer. The runs of a test share one site directory and follow one another,
// so what an earlier run emptied or created is the starting point of the next.
constexpr long kWaitMs = 20000;

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Outcome {
    int code = -1;
    std::string out;
};

// The files of the pattern.
std::vector<std::string> filesOf(const std::string &pattern) {
    glob_t g;
    std::vector<std::string> out;
    if (glob(pattern.c_str(), 0, nullptr, &g) == 0)
        for (size_t i = 0; i < g.gl_pathc; ++i) out.push_back(g.gl_pathv[i]);
    globfree(&g);
    return out;
}

// The command with the site's configuration, as root or as uid/gid.
Outcome runAcctMrg(const standin::SubmitSite &site, const std::vector<std::string> &args,
               uid_t uid = 0, gid_t gid = 0) {
    // Runs of one site reuse this file and truncate it, so they must not overlap; the text is read
    // only after the child has been waited for.
    const std::string out = site.dir() + "/acctmrg.out";
    const pid_t child = fork();
    if (child == 0) {
        // Opened before the identity changes, so an unprivileged run can still write here.
        // Descriptors 1 and 2 share one open file and therefore one offset, which keeps output and
        // error text in the order written.
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(126);
        // The order matters: setgroups and setgid need the privilege that setuid gives away, so
        // the user changes last. With uid 0 nothing is changed.
        if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
            _exit(126);
        std::vector<char *> a = {const_cast<char *>(ZQRACCTMRG)};
        for (const std::string &s : args) a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        const std::string config = "TARV_CONFIG=" + site.dir() + "/Tarv.cfg";
        // The whole environment of the child: nothing set in the test runner's own environment can
        // reach the command.
        char *env[] = {const_cast<char *>(config.c_str()), const_cast<char *>("PATH=/usr/bin:/bin"),
                       nullptr};
        execve(a[0], a.data(), env);
        // Reached only when execve fails. Here and above, _exit keeps the child from running the
        // exit handlers and flushing the stdio buffers it inherited from the test process. 126
        // stands for a failed setup, 127 for a failed exec.
        _exit(127);
    }
    Outcome o;
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return o;
    // A child ended by a signal gives -1, which no expectation here accepts.
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    o.out = readFile(out);
    return o;
}


class AcctMrg : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(site.ready());
        installScheddModel();
        mkdir(global().c_str(), 0755);
        site.configure("TARV_ADMIN = root\nACCT = A_ON A_RES\nHISTORY = " + site.dir() +
                       "/history\nRESERVATION_HISTORY = " + site.dir() +
                       "/reservation_history\nGLOBAL_HISTORY = " + global() + "\n");
        {
            // The block confines the stream to the writing, before the file is read back below.
            auto stream = HistoryStream::open((site.dir() + "/history").c_str(), 0600);
            ASSERT_TRUE(stream);
            for (int n : {5, 6, 7}) {
                Job *job = Job::createNew("test");
                job->setScheddHost("oldhost");
                job->setNumber(n);
                ASSERT_EQ(stream->append(*job), 1);
                job->rel_ref("test");
            }
        }
        // Taken before the daemon starts, so these are the untouched bytes that merged and
        // retained files are compared with.
        records = readFile(site.dir() + "/history");
        // Plain text instead of job records: the -R run expects exactly these bytes back.
        site.write("reservation_history", "occurrence text\n");
        daemon = standin::startScheddOn(TARV_SCHEDD, site);
        ASSERT_TRUE(daemon->started());
        // A command sent before the daemon answers would report a failed connection, so setup
        // waits up to 20000 ms.
        ASSERT_TRUE(standin::waitUntilAnswering(site, kWaitMs));
    }

    std::string global() const { return site.dir() + "/global"; }

    Outcome acctmrg(const std::vector<std::string> &args, uid_t uid = 0, gid_t gid = 0) {
        return runAcctMrg(site, args, uid, gid);
    }

    // Declared before daemon: members are destroyed in reverse order, so the daemon object goes
    // while the site still exists.
    standin::SubmitSite site{"acctmrg"};
    std::unique_ptr<standin::SiteProgram> daemon;
    std::string records;
};

TEST_F(AcctMrg, EachHostsHistoryIsMergedOnceAndEachOutcomeReported) {
    // One daemon is reached under two names and the third name does not resolve. The exit code is
    // 0 although two of the three hosts fail, so failures show only in the output, which follows
    // the order of the list.
    Outcome run = acctmrg({"-h", "localhost", "127.0.0.1", "nosuchhost.invalid"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out,
              "zqracctmrg: History transferred successfully from localhost (" +
                  std::to_string(records.size()) + " bytes)\n"
                  // Over TCP the connection proves a machine, not a user: refused.
                  "zqracctmrg: Error receiving history file from 127.0.0.1.\n"
                  "zqracctmrg: 7613-025 Only the Tarvex administrator is permitted to issue this "
                  "command.\n"
                  "zqracctmrg: 7613-021 Cannot connect to Tarv_schedd on host nosuchhost.invalid.\n");
    // The twelve question marks fit a stamp of year, month, day, hour and minute: 4+2+2+2+2
    // digits.
    const std::vector<std::string> merged = filesOf(global() + "/globalhist.????????????");
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(readFile(merged[0]), records) << "every record once";
    EXPECT_EQ(readFile(site.dir() + "/history"), "") << "emptied once the merge had it";

    // Nothing left to merge: the host says so and no empty file is left.
    const std::string second = site.dir() + "/second";
    mkdir(second.c_str(), 0755);
    run = acctmrg({"-h", "localhost", "-d", second});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "zqracctmrg: History file has a length of 0 on host localhost.\n");
    EXPECT_TRUE(filesOf(second + "/*").empty());

    // -R: the reservation history.
    run = acctmrg({"-R", "-h", "localhost", "-d", second});
    EXPECT_EQ(run.code, 0);
    const std::vector<std::string> reservations = filesOf(second + "/reservation_globalhist.*");
    ASSERT_EQ(reservations.size(), 1u);
    EXPECT_EQ(readFile(reservations[0]), "occurrence text\n");
}

TEST_F(AcctMrg, ANameAlreadyTakenInTheDirectoryIsNeverWrittenThrough) {
    // A link at the merged file's name (this minute's and the next).
    const std::string target = site.dir() + "/target";
    std::ofstream(target) << "kept\n";
    const time_t now = time(nullptr);
    // The command takes the time itself, perhaps after the minute has turned. Started at 10:59:59
    // it may look for the 11:00 name, so both names are occupied.
    for (time_t t : {now, now + 60}) {
        struct tm tm;
        char stamp[32];
        localtime_r(&t, &tm);
        strftime(stamp, sizeof stamp, "%Y%m%d%H%M", &tm);
        ASSERT_EQ(symlink(target.c_str(), (global() + "/globalhist." + stamp).c_str()), 0);
    }
    Outcome run = acctmrg({"-h", "localhost"});
    // The link leads to a writable file, so an open that followed it would succeed and overwrite
    // the target. The run has to fail with the text of EEXIST instead.
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.out.find("File exists"), std::string::npos) << run.out;
    EXPECT_EQ(readFile(target), "kept\n");
    EXPECT_EQ(readFile(site.dir() + "/history"), records) << "the daemon keeps its file";
}

TEST_F(AcctMrg, RefusedCommandLinesAndCallers) {
    const std::string usage =
        "zqracctmrg: Usage: zqracctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>] \n";
    // The usage text is compared in full, including the blank before its newline. In the row with
    // -R, -x and -?, the -? wins over the bad option before it and turns the exit code to 0.
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;
    } cases[] = {
        {{"-h", "a", "-R", "b"}, 1, usage},
        {{"-h", "a", "", "b"}, 1, usage},
        {{"-d", "x", "y"}, 1, usage},
        {{"-x"}, 1, usage},
        {{"-d"}, 1, usage},
        {{"-R", "-x", "-?"}, 0, usage},
        {{"-h", "\xc3\xa9"}, 1,
         "zqracctmrg: 7613-297 The arguments of this command contain characters not in the ASCII "
         "character set. Exiting.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + std::to_string(c.args.size()));
        Outcome run = acctmrg(c.args);
        EXPECT_EQ(run.code, c.code);
        EXPECT_EQ(run.out, c.out);
    }
    Outcome help = acctmrg({"-H"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find(" -R  Collect reservation history rather than job history.\n"),
              std::string::npos);

    TestUsers &users = TestUsers::get();
    // GTEST_SKIP returns from the test, so everything below runs only where the test users could
    // be made.
    if (!users.made) GTEST_SKIP() << users.why;
    passwd *pw = getpwnam(users.first.c_str());
    ASSERT_NE(pw, nullptr);
    Outcome user = acctmrg({"-h", "localhost"}, pw->pw_uid, pw->pw_gid);
    EXPECT_EQ(user.code, 1);
    EXPECT_EQ(user.out, "zqracctmrg: 7613-025 Only the Tarvex administrator is permitted to issue "
                        "this command.\n");
    // A refused caller must not cost the daemon its records.
    EXPECT_EQ(readFile(site.dir() + "/history"), records);

    site.configure("TARV_ADMIN = root\n");
    Outcome nowhere = acctmrg({"-h", "localhost"});
    EXPECT_EQ(nowhere.code, 1);
    EXPECT_EQ(nowhere.out, "zqracctmrg: 7613-152 GLOBAL_HISTORY is not specified in config file\n"
                           "and user did not specify output directory.\n");
}

// A job-queue daemon stand-in on address: GetHistory answered with the
// file's status and length, then all of bytes, or only the first chunk of
// a longer file before the connection is dropped.
standin::Answer historyAnswer(const std::string &bytes, bool cut) {
    // The string is captured by value because the answer is called after this function has
    // returned. The result is true only for a transfer that ran to its end and was acknowledged
    // with 1.
    return [bytes, cut](ConnectionStream &c, int) {
        int kind = 0;
        c.decode();
        if (!c.route(kind) || !c.skiprecord()) return false;
        c.encode();
        int status = 1;
        // With cut set, four times the real size is announced: 65536 bytes are sent and 262144
        // promised, so the receiver is still waiting when the connection ends.
        int64_t length = cut ? 4 * static_cast<int64_t>(bytes.size()) : static_cast<int64_t>(bytes.size());
        // xdr_opaque takes a pointer to non-const even when encoding, and the captured string is
        // const here, hence the copy. XDR pads to a multiple of four, so 13 bytes travel as 16.
        std::string chunk = bytes;
        if (!c.route(status) || !c.route(length) ||
            !xdr_opaque(c.xdrs(), chunk.data(), static_cast<u_int>(chunk.size())))
            return false;
        if (cut) {
            // Pushes the partial data out first, so the receiver really gets some bytes that it
            // must later discard.
            c.endofrecord(1);
            return false;
        }
        int ack = 0;
        if (!c.endofrecord(1)) return false;
        c.decode();
        return c.skiprecord() && c.route(ack) && ack == 1;
    };
}

TEST(AcctMrgTransfer, AHostCutShortLeavesNothingOfItselfInTheMergedFile) {
    standin::SubmitSite site("acctmrg-cut");
    ASSERT_TRUE(site.ready());
    const std::string out = site.dir() + "/global";
    mkdir(out.c_str(), 0755);
    site.configure("TARV_ADMIN = root\nGLOBAL_HISTORY = " + out + "\n");
    const std::string events = site.dir() + "/events";
    // All three share the site's port and differ only in loopback address. The broken host stands
    // in the middle, so the test shows both that earlier bytes survive and that the next host's
    // bytes follow them directly.
    standin::BackgroundListener good("127.0.0.5", {"schedd", site.streamPort(), historyAnswer("good records\n", false)}, events),
        cut("127.0.0.6", {"schedd", site.streamPort(), historyAnswer(std::string(65536, 'x'), true)}, events),
        after("127.0.0.7", {"schedd", site.streamPort(), historyAnswer("later records\n", false)}, events);
    ASSERT_TRUE(good.listening() && cut.listening() && after.listening());
    Outcome run = runAcctMrg(site, {"-h", "127.0.0.5", "127.0.0.6", "127.0.0.7"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "zqracctmrg: History transferred successfully from 127.0.0.5 (13 bytes)\n"
                       "zqracctmrg: Error receiving history file from 127.0.0.6.\n"
                       "zqracctmrg: History transferred successfully from 127.0.0.7 (14 bytes)\n");
    const std::vector<std::string> merged = filesOf(out + "/globalhist.*");
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(readFile(merged[0]), "good records\nlater records\n");
}

}  // namespace
