// The daemon's spool files, job numbers, completed-state records and spool
// failure, on a daemon object in this process with its queues in a scratch
// spool directory and a mail program that writes the mails to a file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/base/Log.h"
#include "runtime/config/ConfigReport.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/process/NetProcess.h"
#include "runtime/security/Administrator.h"
#include "runtime/store/JobQueue.h"
#include "runtime/stream/ZqStream.h"
#include "schedd/LmDaemon.h"
#include "schedd/test/ScheddTestSupport.h"
#include "testing/LogCapture.h"

namespace {
// Upper bound for the polling loops, in milliseconds. It counts only the sleeps, so the real wait
// can be somewhat longer, and a passing test leaves the loop as soon as its condition holds.
constexpr long kWaitMs = 20000;

// A file that is missing or can't be opened reads as an empty string, not as an error. The mail
// checks lean on this, since they poll mail.out before the first mail has created it.
std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A failure of stat for whatever reason counts as absent, not just a missing file.
bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The search resumes one character after the last match, so overlapping matches count too: "aa" is
// found twice in "aaa".
int countOf(const std::string &text, const std::string &part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The scratch site: configuration files, the spool and the mail capture.
struct Site : schedd_test::ScratchSite {
    Site() : ScratchSite("schedd-spool", "localhost: type = machine\n", true) { configure(""); }
    // Writing the file changes nothing in force. The settings take effect when install() is called
    // or the daemon reconfigures itself, so a test that needs other settings calls this first.
    void configure(const std::string &extra) const {
        write("Tarv_config", "SPOOL = " + spool + "\nADMIN_FILE = " + dir +
                                 "/Tarv_admin\nTARV_ADMIN = root\nMAIL_PROGRAM = " + dir +
                                 "/mail.sh\nCKPT_CLEANUP_INTERVAL = 60\n" + extra);
    }
    // Reads the configuration files and puts them in force.
    void install() const {
        auto *config = new ZqConfig;
        ConfigReport report;
        // A failed read leaves this function before the new configuration is installed, so the
        // previous one stays in force. The assertion returns from install() alone; the calling
        // test goes on with its failure recorded.
        ASSERT_EQ(
            config->read(string((dir + "/Tarv.cfg").c_str()), report, ZqConfig::ReadFrom::Files),
            0);
        ZqConfig *previous = ZqConfig::install(config);
        // The configuration that was replaced is handed back, and its reference is dropped here.
        // There may be none before the first install.
        if (previous) previous->rel_ref("ZqConfig::install");
    }
    std::string mails() const { return readFile(dir + "/mail.out"); }
    std::string spoolFile(const std::string &name) const { return spool + "/" + name; }
    // Creates the file or replaces its contents; the default text keeps a planted file from being
    // empty.
    void plant(const std::string &name, const std::string &text = "x") const {
        std::ofstream(spoolFile(name), std::ios::trunc) << text;
    }
};

// One daemon object for the process, as its main would make it.
struct Daemon {
    // Declared before the daemon pointer and built before the constructor body runs, so the
    // configuration files exist by the time install() reads them.
    Site site;
    LmDaemon *daemon = nullptr;
    Daemon() {
        // With SIGPIPE ignored, a write to a pipe or socket whose reader is gone fails with an
        // error instead of ending the whole test program.
        signal(SIGPIPE, SIG_IGN);
        schedd_test::installModel();
        daemon = new LmDaemon(1);
        // The process-wide pointer is set before config() runs, so code that reaches the daemon
        // through it finds this object.
        NetProcess::theNetProcess = daemon;
        setLocalRouteKind(daemon->transactionOrigin());
        // The daemon re-reads the files of the configuration in force.
        site.install();
        daemon->config();
        Printer::setDefPrinter(nullptr);
    }
};

// Null until the first Spool test asks for the daemon. SiteRemoval tells from this whether there
// is a directory to remove.
Daemon *made = nullptr;

// Builds the daemon on first use and hands out the same one from then on, so what a test leaves
// behind in its queue, registry or drain state is seen by the next. There is no lock: the calls
// come from SetUp, before a test starts threads.
Daemon &theDaemon() {
    if (!made) made = new Daemon;
    return *made;
}

// The daemon lives as long as the process; its scratch site goes once the
// tests have run.
class SiteRemoval : public ::testing::Environment {
  public:
    void TearDown() override {
        // Looks at the pointer itself, because theDaemon() would build a daemon and a site just to
        // delete them when a filter has left out the Spool tests.
        if (!made) return;
        EXPECT_EQ(std::system(("rm -rf '" + made->site.dir + "'").c_str()), 0);
    }
};
::testing::Environment *const siteRemoval = ::testing::AddGlobalTestEnvironment(new SiteRemoval);

// Gives the tests the shared daemon with the plain configuration back in force. Since queue,
// registry and spool directory are shared, the tests use job numbers in separate ranges (101 up,
// 201 up, 301 up and so on) and clean up what would disturb others.
class Spool : public ::testing::Test {
  protected:
    void SetUp() override {
        Daemon &d = theDaemon();
        daemon_ = d.daemon;
        site_ = &d.site;
        // Other tests of this program install configurations of their own.
        site_->configure("");
        site_->install();
    }

    // A job of this daemon's spool with one step per state, owned by the
    // caller (one reference).
    LmJob *job(int number, const std::vector<int> &states) {
        return schedd_test::makeJob("spoolhost", number, states);
    }

    // The state the job queue holds for step index of job key, -1 when
    // the step is not stored.
    int storedState(int key, int index) {
        // Reads the answer back from the queue file by scanning its jobs, so it shows what was
        // stored and not what a job object in memory says. The index is the step's position in
        // cursor order, from 0; with no match the -1 stays.
        int state = -1;
        daemon_->jobQueue()->scan([&](Job *j) {
            JobStep::Cursor cursor = nullptr;
            int i = 0;
            for (Step *s = j->getFirstJobStep(cursor); s; s = j->getNextJobStep(cursor), ++i)
                if (j->jobQueueKey() == key && i == index) state = s->state();
            // The pair comes after the last use of j, since dropping the reference may free the
            // job.
            j->get_ref("test");
            j->rel_ref("test");
            return 1;
        });
        return state;
    }

    LmDaemon *daemon_ = nullptr;
    Site *site_ = nullptr;
};

// Records of files as the submit client sends them: one NetFile record each,
// announcing a length that may differ from the bytes carried.
struct FileRecord {
    // The length written ahead of the data. {100, "short"} promises 100 bytes and carries 5, and
    // {3, "longer"} promises 3 and carries 6.
    int64_t announced;
    std::string bytes;
};

// Encodes the records into a memory stream and returns a second stream that decodes the same
// bytes. XDR pads opaque data to a multiple of four, so "first" takes eight bytes. The overlong
// cases exceed even the padded length: 2 announced bytes take up 4, while "eight by" takes 8.
std::unique_ptr<NetRecordStream> streamOf(const std::vector<FileRecord> &records) {
    auto out = NetRecordStream::overMemory();
    out->encode();
    for (const FileRecord &r : records) {
        int64_t length = r.announced;
        EXPECT_TRUE(out->route(length));
        std::vector<char> data(r.bytes.begin(), r.bytes.end());
        // An empty file is a record with nothing but its length, and data() of an empty vector may
        // be null.
        if (!data.empty()) {
            EXPECT_TRUE(xdr_opaque(out->xdrs(), data.data(), static_cast<u_int>(data.size())));
        }
        // Closes the record after the bytes really carried, so data that falls short of its
        // announced length meets the record's end and not the next file's bytes.
        EXPECT_TRUE(out->endofrecord(1));
    }
    auto in = NetRecordStream::overMemory(out->buffer());
    in->decode();
    EXPECT_TRUE(in->skiprecord());  // the caller stands at the first file's record
    return in;
}

TEST_F(Spool, ExecutablesAreKeptOnlyWhenEveryOneArrivedWhole) {
    struct Case {
        const char *name;
        // The number of executables the job claims, which may differ from the number of records
        // sent: "the second missing" lists 2 and sends 1, "none listed" lists 0 and sends 1. Both
        // are refused.
        int listed;
        std::vector<FileRecord> records;
        int result;
    } cases[] = {
        {"two whole", 2, {{5, "first"}, {6, "second"}}, 1},
        {"the second ends early", 2, {{5, "first"}, {100, "short"}}, 0},
        {"the second longer than announced", 2, {{5, "first"}, {3, "longer"}}, 0},
        {"the first longer than announced", 1, {{2, "eight by"}}, 0},
        {"the second missing", 2, {{5, "first"}}, 0},
        {"none listed", 0, {{5, "first"}}, 0},
        {"an empty executable", 1, {{0, ""}}, 1},
    };
    int number = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh number per case, so files of an earlier case can't be taken for this one's: the
        // first case is job 101 and looks for job000101.ickpt.0.
        LmJob *j = job(++number, {Step::STATE_IDLE});
        j->setExecutables(c.listed);
        auto stream = streamOf(c.records);
        LmDaemon::SpoolFiles files;
        EXPECT_EQ(daemon_->receiveSubmitExecutables(*stream, j, files), c.result);
        // A refused submit must hand back an empty list, even when its first executable arrived
        // whole.
        EXPECT_EQ(files.final.size(), c.result == 1 ? size_t(c.listed) : 0u);
        // Committed after a refusal as well: with nothing in the list this still returns 1, and
        // the checks below show that it brings no file into being.
        EXPECT_EQ(daemon_->commitSpoolFiles(files), 1);
        // Both indexes are checked whatever the case lists, so a first executable left over from a
        // failed pair is caught, as is a temporary file under either name.
        for (int i = 0; i < 2; ++i) {
            char name[64];
            snprintf(name, sizeof name, "job%06d.ickpt.%d", number, i);
            const bool kept = c.result == 1 && i < c.listed;
            EXPECT_EQ(exists(site_->spoolFile(name)), kept) << name;
            EXPECT_FALSE(exists(site_->spoolFile(std::string(name) + ".tmp"))) << name;
            if (kept) {
                EXPECT_EQ(readFile(site_->spoolFile(name)), c.records[i].bytes);
                struct stat st;
                ASSERT_EQ(stat(site_->spoolFile(name).c_str(), &st), 0);
                // The mask drops the file type bits. Owner-only access with the execute bit is
                // expected, whatever the umask of the test run.
                EXPECT_EQ(st.st_mode & 0777, 0700u);
            }
        }
        j->rel_ref("test");
    }
}

TEST_F(Spool, TheJobCommandFileIsRemovedWhenItDoesNotArriveWhole) {
    struct Case {
        const char *name;
        // "#!/bin/sh" is 9 bytes, so 9 is exact, 90 runs out of data and 4 leaves data over.
        FileRecord record;
        int result;
    } cases[] = {{"whole", {9, "#!/bin/sh"}, 1},
                 {"ends early", {90, "#!/bin/sh"}, 0},
                 {"longer than announced", {4, "#!/bin/sh"}, 0}};
    int number = 200;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LmJob *j = job(++number, {Step::STATE_IDLE});
        auto stream = streamOf({c.record});
        LmDaemon::SpoolFiles files;
        EXPECT_EQ(daemon_->receiveSubmitUsersJCF(*stream, j, files), c.result);
        // As with the executables, the commit must succeed and leave no file when the receive
        // returned 0.
        EXPECT_EQ(daemon_->commitSpoolFiles(files), 1);
        char name[64];
        snprintf(name, sizeof name, "job%06d.jcf", number);
        EXPECT_EQ(exists(site_->spoolFile(name)), c.result == 1);
        if (c.result == 1) {
            EXPECT_EQ(readFile(site_->spoolFile(name)), c.record.bytes);
        }
        j->rel_ref("test");
    }
}

// A name qualifies when printing its numbers again would give the same text. "%06d" sets a minimum
// width, so job1234567.jcf with seven digits is genuine while job0000007.jcf is not, and
// job00007.jcf is too short.
TEST_F(Spool, OnlyTheDaemonsOwnSpoolFilesOfNoJobAreRemoved) {
    struct Case {
        const char *name;
        bool removed;
    } cases[] = {
        {"job000007.jcf", true},
        {"job000007.ickpt.0", true},
        {"job000007.ickpt.12.tmp", true},
        {"job000007.ckpt.1", true},
        {"job1234567.jcf", true},
        {"job000007.jcf.tmp", true},
        {"job_queue.dir", false},
        {"job_queue.pag", false},
        {"job7.jcf", false},
        {"job00007.jcf", false},
        {"job000007.jcfx", false},
        {"job000007.ickpt.", false},
        {"job000007.ickpt.x", false},
        {"job000007.ckpt.1.old", false},
        // Names the daemon never prints: "%06d" and "%d" pad with no more zeros.
        {"job0000007.jcf", false},
        {"job000007.ickpt.01", false},
        {"jobs", false},
        {"notes.txt", false},
        {"job000007", false},
        {"job000007.tmp", false},
    };
    for (const Case &c : cases) site_->plant(c.name);
    LogCapture log(D::GENERAL);
    // The listing is taken when this call's argument is evaluated, so the files have to be planted
    // before it.
    ASSERT_EQ(daemon_->removeJobFilesFromSpool(daemon_->listSpool()), 0);
    for (const Case &c : cases) {
        EXPECT_EQ(exists(site_->spoolFile(c.name)), !c.removed) << c.name;
        // Clears away the names that were kept, so they don't remain in the shared spool; for
        // those already removed the call fails and that is ignored.
        unlink(site_->spoolFile(c.name).c_str());
    }
    EXPECT_TRUE(
        log.has("int LmDaemon::removeJobFilesFromSpool(): Found job file that isn't owned "
                "by a current job, removing file " +
                site_->spoolFile("job000007.jcf") + ".\n"));
}

// The step never moves, so no state change is logged: a line that took it
// to the stored state and back read as a completed step running again.
TEST_F(Spool, TheCompletedStateIsStoredWhileTheStepKeepsItsOwn) {
    struct Case {
        const char *name;
        int stored;
    } cases[] = {{"its own state", Step::STATE_RUNNING},
                 {"another state", Step::STATE_COMPLETED}};
    int number = 300;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LmJob *j = job(++number, {Step::STATE_RUNNING});
        // The record has to be in the queue first, because the call under test updates a stored
        // step; the next test shows what happens without it.
        ASSERT_EQ(daemon_->jobQueue()->store(*j, 0), 0);
        JobStep::Cursor cursor = nullptr;
        Step *step = j->getFirstJobStep(cursor);
        // Taken before the call for comparison afterwards: going to the stored state and back
        // would end in the same state() but could disturb the previous state or the change time.
        const int previous = step->previousState();
        const int64_t changed = step->stateChangeTime();
        LogCapture log(D::ALWAYS | D::JOBQUEUE);
        daemon_->storeCompleteStepStatus(step, c.stored);
        int changes = 0;
        for (const std::string &line : log.lines())
            changes += line.find("state change") != std::string::npos;
        EXPECT_EQ(changes, 0);
        EXPECT_EQ(step->state(), Step::STATE_RUNNING);
        EXPECT_EQ(step->previousState(), previous);
        EXPECT_EQ(step->stateChangeTime(), changed);
        // The step's own note of its recorded state stays RUNNING too, even in the case where the
        // queue now holds COMPLETED.
        EXPECT_EQ(step->recordedState(), Step::STATE_RUNNING);
        EXPECT_EQ(storedState(number, 0), c.stored);
        bool traced = false;
        // rfind with position 0 can match at the start of the line alone, so this is a test for a
        // prefix; whatever follows "updated in Job Queue" is left open.
        for (const std::string &line : log.lines())
            traced |= line.rfind(
                          "void LmDaemon::storeCompleteStepStatus(Step*, "
                          "Step::state_code): " +
                              std::string(step->id().c_str()) + " updated in Job Queue",
                          0) == 0;
        EXPECT_TRUE(traced);
        j->rel_ref("test");
    }
}

TEST_F(Spool, AStepOfNoStoredJobIsNotStoredAndThatIsLogged) {
    LmJob *j = job(350, {Step::STATE_RUNNING});
    JobStep::Cursor cursor = nullptr;
    LogCapture log(D::ALWAYS);
    // Job 350 was not put in the queue, so the update finds no record and reports ENOENT, 2. The
    // step's name is made of host, job number and step index: spoolhost.350.0.
    daemon_->storeCompleteStepStatus(j->getFirstJobStep(cursor), Step::STATE_COMPLETED);
    EXPECT_TRUE(
        log.has("storeCompleteStepStatus: Cannot store updated step spoolhost.350.0, "
                "errno = 2 (No such file or directory)\n"));
    j->rel_ref("test");
}

TEST_F(Spool, JobNumbersFollowEachOtherAndKeysAtOrBelowZeroClearNothing) {
    int first = daemon_->createCluster();
    ASSERT_GT(first, 0);
    // Holds as long as nothing else draws a number between the two calls.
    EXPECT_EQ(daemon_->createCluster(), first + 1);

    LmJob *j = job(400, {Step::STATE_IDLE});
    ASSERT_EQ(daemon_->jobQueue()->store(*j, 0), 0);
    // 401 is a usable key that this test stored nothing under, so clearing an absent job is
    // covered along with 0 and -1. Job 400 must survive all three.
    for (int key : {0, -1, 401}) {
        daemon_->clearJobQueueKey(key);
        EXPECT_EQ(storedState(400, 0), Step::STATE_IDLE) << key;
    }
    daemon_->clearJobQueueKey(400);
    EXPECT_EQ(storedState(400, 0), -1);
    j->rel_ref("test");
}

TEST_F(Spool, ClearingAJobsSpoolKeepsWhatAReservationBoundJobRunsAgainWith) {
    struct Case {
        const char *name;
        bool reservation;
        int all;
        bool executablesGo;
    } cases[] = {{"all", true, 1, true},
                 {"no reservation", false, 0, true},
                 {"bound to a reservation", true, 0, false}};
    int number = 500;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LmJob *j = job(++number, {Step::STATE_IDLE, Step::STATE_IDLE});
        if (c.reservation) {
            JobStep::Cursor cursor = nullptr;
            // Just the first of the two steps is bound, which is enough to keep the executables of
            // both.
            j->getFirstJobStep(cursor)->setReservationId("r.1");
        }
        ASSERT_EQ(daemon_->registry().insertJob(j, 0), 0);
        char buf[64];
        std::vector<std::string> executables, checkpoints;
        for (int i = 0; i < 2; ++i) {
            snprintf(buf, sizeof buf, "job%06d.ickpt.%d", number, i);
            executables.push_back(buf);
            snprintf(buf, sizeof buf, "job%06d.ckpt.%d", number, i);
            checkpoints.push_back(buf);
        }
        snprintf(buf, sizeof buf, "job%06d.jcf", number);
        // The job command file shares the fate of the executables, so it joins their list; the
        // checkpoints go in all three cases.
        executables.push_back(buf);
        for (const std::string &n : executables) site_->plant(n);
        for (const std::string &n : checkpoints) site_->plant(n);
        // A nonzero second argument overrides the reservation: the "all" case has a bound step too
        // and still loses its executables.
        daemon_->clearSpoolDirectory(j, c.all);
        for (const std::string &n : executables)
            EXPECT_EQ(exists(site_->spoolFile(n)), !c.executablesGo) << n;
        for (const std::string &n : checkpoints) EXPECT_FALSE(exists(site_->spoolFile(n))) << n;
        daemon_->registry().deleteJob(j);
        // Removes what the reservation case kept; in the other cases the files are already gone.
        for (const std::string &n : executables) unlink(site_->spoolFile(n).c_str());
        j->rel_ref("test");
    }
}

// A relative name is joined to the checkpoint directory and an absolute one is listed as it
// stands. The list has one path per line, so "a\n/etc/passwd" would turn into two entries, the
// second a path of its own; such a name is left out altogether.
TEST_F(Spool, CheckpointFilesAreListedOneLineEachAsTheAdministrator) {
    ASSERT_EQ(setAdministrator(string("root")), 0);
    struct Case {
        const char *name;
        int checkpoint;
        const char *dir;
        const char *file;
        const char *line;  // null: nothing listed
    } cases[] = {
        {"relative name", StepVars::CKPT_INTERVAL, "/ckpt", "step.ck", "/ckpt/step.ck"},
        {"absolute name", StepVars::CKPT_INTERVAL, "/ckpt", "/other/step.ck", "/other/step.ck"},
        {"a line end in the name", StepVars::CKPT_INTERVAL, "/ckpt", "a\n/etc/passwd", nullptr},
        {"not checkpointed", StepVars::CKPT_NO, "/ckpt", "step.ck", nullptr},
    };
    const std::string list = site_->spoolFile("ckpt_file_list");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without a list, so lines of an earlier case can't satisfy or upset its
        // check.
        unlink(list.c_str());
        LmJob *j = job(600, {Step::STATE_COMPLETED});
        JobStep::Cursor cursor = nullptr;
        Step *step = j->getFirstJobStep(cursor);
        step->stepVars().checkpoint = c.checkpoint;
        step->stepVars().setCkptDir(c.dir);
        step->stepVars().setCkptFile(c.file);
        daemon_->recordCkptFileName(step);
        // The second call shows that the list is appended to: two equal lines are expected, where
        // rewriting the file would leave one.
        daemon_->recordCkptFileName(step);
        if (c.line) {
            EXPECT_EQ(readFile(list), std::string(c.line) + "\n" + c.line + "\n");
            struct stat st;
            ASSERT_EQ(stat(list.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0644u);
        } else {
            EXPECT_FALSE(exists(list));
        }
        j->rel_ref("test");
    }
    unlink(list.c_str());
}

// Polls every 10 ms, since the drain state need not have changed by the time the call that causes
// it returns. False means the time ran out, which the callers turn into a failed assertion.
bool waitForDrainState(LmDaemon *daemon, int state) {
    for (long waited = 0; waited < kWaitMs; waited += 10) {
        if (daemon->drainState() == state) return true;
        usleep(10000);
    }
    return false;
}

// Counts the end marker, so a mail still being written doesn't count. The count is the total in
// mail.out, not the number since the last call, and more mails than asked for also satisfy it.
bool waitForMails(const Site &site, int count) {
    for (long waited = 0; waited < kWaitMs; waited += 10) {
        if (countOf(site.mails(), "<end of mail>") >= count) return true;
        usleep(10000);
    }
    return false;
}

TEST_F(Spool, ASpoolFailureDrainsOnceAndItsRecoveryResumesUnlessAnAdministratorDrained) {
    // Starts the mail count at zero. The totals expected below build on each other: 1 after the
    // failure, 2 after the recovery, still 2 while drained by the administrator, then 3 and 4.
    unlink((site_->dir + "/mail.out").c_str());
    const std::string path = site_->spoolFile("job_queue");
    // Two failures: one mail, one drain.
    LmDaemon::setSpoolError(daemon_, "int JobQueue::getCluster()", path.c_str());
    LmDaemon::setSpoolError(daemon_, "int JobQueue::getCluster()", path.c_str());
    ASSERT_TRUE(waitForDrainState(daemon_, 1));
    ASSERT_TRUE(waitForMails(*site_, 1));
    std::string mails = site_->mails();
    EXPECT_EQ(countOf(mails, "Subject: Tarvex Problem"), 1);
    EXPECT_EQ(countOf(mails, "To: root"), 1);
    EXPECT_EQ(countOf(mails, "An error occurred in the function int JobQueue::getCluster() on "),
              1);
    EXPECT_EQ(countOf(mails, "the file job_queue in the spool directory " + site_->spool + "."), 1);
    EXPECT_EQ(countOf(mails, "Cannot access the Tarvex spool file system, " + path), 1);

    // The queues are usable: the check mails the recovery and resumes.
    LmDaemon::checkSpool(daemon_);
    ASSERT_TRUE(waitForDrainState(daemon_, 0));
    ASSERT_TRUE(waitForMails(*site_, 2));
    mails = site_->mails();
    EXPECT_EQ(countOf(mails, "Subject: Tarvex Recovery"), 1);
    EXPECT_EQ(countOf(mails, "The Tarvex spool file system, " + path), 1);
    LmDaemon::checkSpool(daemon_);  // nothing failed since: no mail
    // Looked at without waiting; a mail that arrived late would still upset the same count of 2
    // checked again after the administrator's drain.
    EXPECT_EQ(countOf(site_->mails(), "<end of mail>"), 2);

    // A failure while drained by the administrator changes nothing.
    daemon_->drainCommand(false);
    LmDaemon::setSpoolError(daemon_, "int JobQueue::getCluster()", path.c_str());
    LmDaemon::checkSpool(daemon_);
    EXPECT_EQ(countOf(site_->mails(), "<end of mail>"), 2);

    // An administrator's drain after the spool drain: the recovery mails
    // but leaves the daemon drained.
    daemon_->resumeCommand();
    LmDaemon::setSpoolError(daemon_, "int JobQueue::update(Step&)", path.c_str());
    ASSERT_TRUE(waitForMails(*site_, 3));
    // The spool failure's own drain must be complete before the administrator's command follows.
    // Otherwise the two could come in the opposite order, which is the situation tested just
    // before.
    ASSERT_TRUE(waitForDrainState(daemon_, 1));
    daemon_->drainCommand(false);
    LmDaemon::checkSpool(daemon_);
    ASSERT_TRUE(waitForMails(*site_, 4));
    // The fourth mail shows that the recovery was noticed, and the state still at 1 that it did
    // not resume the daemon.
    EXPECT_EQ(daemon_->drainState(), 1);
    // The daemon is shared, so it is put back to running for the tests that follow.
    daemon_->resumeCommand();
}
// The states as these checks read them: 0 running, 1 drained, 2 draining, 3 flushed, 4 flushing.
// With a step running a command reaches 2 or 4; without one it goes straight to 1 or 3.
TEST_F(Spool, DrainAndFlushWaitWhileAStepRunsAndAResumeEndsEither) {
    LmJob *busy = job(610, {Step::STATE_RUNNING});
    ASSERT_EQ(daemon_->registry().insertJob(busy, 1), 0);
    daemon_->drainCommand(false);
    EXPECT_EQ(daemon_->drainState(), 2) << "a running step: draining";
    // Given without a resume in between, so a flush replaces a drain still waiting for its step.
    daemon_->flushCommand();
    EXPECT_EQ(daemon_->drainState(), 4) << "a running step: flushing";
    daemon_->resumeCommand();
    EXPECT_EQ(daemon_->drainState(), 0);
    // The step ends.
    ScheddStep *record = daemon_->registry().findStep(string("spoolhost.610.0"), "test");
    // The test can't go on without the record: the lock and the requeue below use it.
    ASSERT_NE(record, nullptr);
    record->Lock("test");
    daemon_->registry().requeueStep(record, Step::STATE_COMPLETED);
    record->UnLock("test");
    // The reference obtained with findStep is given back after the unlock, so the record can't go
    // away while its lock is held.
    record->rel_stepRef("test");
    daemon_->flushCommand();
    EXPECT_EQ(daemon_->drainState(), 3) << "idle: flushed";
    // From flushed to drained directly, again without a resume.
    daemon_->drainCommand(false);
    EXPECT_EQ(daemon_->drainState(), 1) << "idle: drained";
    daemon_->resumeCommand();
    EXPECT_EQ(daemon_->drainState(), 0);
    daemon_->registry().deleteJob(busy);
    busy->rel_ref("test");
}

// An explicit 0 is treated like a missing setting, and both give 120.
TEST_F(Spool, TheContextTimerRunsEveryScheddIntervalSecondsOr120WhenUnset) {
    struct Case {
        const char *setting;
        const char *line;
    } cases[] = {
        {"", "init_wakeup_timers: Using default SCHEDD_INTERVAL 120.\n"},
        {"SCHEDD_INTERVAL = 0\n", "init_wakeup_timers: Using default SCHEDD_INTERVAL 120.\n"},
        {"SCHEDD_INTERVAL = 30\n", "init_wakeup_timers: Set SCHEDD_INTERVAL to 30.\n"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setting);
        site_->configure(c.setting);
        site_->install();
        // Set up after install(), so that the line written by init_wakeup_timers() is caught.
        LogCapture log(D::ALWAYS);
        daemon_->init_wakeup_timers();
        // Stopped right away: the log line is all that is checked, and the timer must not run on
        // into the next case.
        daemon_->stopWakeupTimers();
        EXPECT_TRUE(log.has(c.line));
    }
}
TEST_F(Spool, ASighupGivesTheContextTimerTheNewScheddInterval) {
    // An hour's period until the reconfiguration, a second's after it: the
    // timer's own tick shows the new period.
    site_->configure("SCHEDD_INTERVAL = 3600\n");
    site_->install();
    daemon_->init_wakeup_timers();
    site_->configure("SCHEDD_INTERVAL = 1\n");
    // No install() this time: the new value of 1 reaches the daemon through the files, which the
    // handler reads again itself.
    daemon_->handleSighup();
    const std::string tick =
        "CheckSpool: this schedd doesn't hit spool failure problem, Ignored.\n";
    bool ticked = false;
    {
        LogCapture log(D::GENERAL);  // in place of the printer the reconfiguration made
        // Waits at most about 20 seconds, far less than the old period of 3600, so a tick seen
        // here comes from the new one.
        for (long waited = 0; waited < kWaitMs && !ticked; waited += 10) {
            ticked = log.has(tick);
            if (!ticked) usleep(10000);
        }
    }
    // Keeps the one-second timer from ticking on through later tests.
    daemon_->stopWakeupTimers();
    EXPECT_TRUE(ticked);
}
TEST_F(Spool, JobNumbersDrawnAtOnceFromManyThreadsAreAllDistinct) {
    constexpr int kThreads = 8, kEach = 50;
    // Sized before the threads start and not resized afterwards. Each thread appends to its own
    // inner vector, so the drawing needs no lock on the test's side.
    std::vector<std::vector<int>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) drawn[t].push_back(daemon_->createCluster());
        });
    // The vectors may be read only after all threads have ended.
    for (std::thread &t : threads) t.join();
    std::set<int> numbers;
    for (const std::vector<int> &d : drawn) numbers.insert(d.begin(), d.end());
    // The set drops duplicates, so 8 times 50 draws must leave 400 numbers. With 400 distinct
    // numbers, a span of exactly 400 from lowest to highest leaves no gap. Stopping here on
    // failure also keeps begin() from being read on an empty set.
    ASSERT_EQ(numbers.size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_GT(*numbers.begin(), 0);
    // One number at a time: the numbers drawn follow each other.
    EXPECT_EQ(*numbers.rbegin() - *numbers.begin() + 1, kThreads * kEach);
}
}  // namespace
