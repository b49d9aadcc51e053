// Jobs submitted to the real job-queue daemon through the submit stand-in:
// what an acknowledged job leaves in the job queue and the spool, what a
// refused or broken submission leaves (nothing), a restart after kill -9,
// and the report to the central manager with and without one listening.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/model/Job.h"
#include "runtime/net/Connection.h"
#include "runtime/security/test/SecurityTestUsers.h"
#include "runtime/store/JobQueue.h"
#include "schedd/ScheddModel.h"
#include "testing/SubmitStandin.h"
#include "testing/SubmitStandinSite.h"

namespace {
using standin::ArrivalAnswer;
using standin::Fault;
using standin::JobNumber;
using standin::JobShape;
using standin::kNoAnswer;
using standin::Session;
using standin::SiteProgram;
using standin::SubmitSite;

constexpr long kWaitMs = 20000;
// The JCF size limit the bad-input test configures.
constexpr const char *kJcfLimitKeyword = "MAX_JCF_SIZE";
constexpr size_t kJcfLimit = 8192;

std::string currentUser() {
    passwd *pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "root";
}

JobShape shapeOf(int steps, std::vector<size_t> executables, size_t jcf) {
    JobShape s;
    s.owner = currentUser();
    s.steps = steps;
    s.executableSizes = std::move(executables);
    s.jcfSize = jcf;
    return s;
}

std::string fileText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string spoolName(const SubmitSite &site, int key, const char *suffix) {
    char name[64];
    snprintf(name, sizeof name, "/job%06d%s", key, suffix);
    return site.spool() + name;
}

// The spool files of key (job%06d and anything after).
std::vector<std::string> spoolFilesOf(const SubmitSite &site, int key) {
    std::vector<std::string> out;
    char prefix[32];
    snprintf(prefix, sizeof prefix, "job%06d", key);
    DIR *dir = opendir(site.spool().c_str());
    if (!dir) return out;
    while (dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.rfind(prefix, 0) == 0) out.push_back(name);
    }
    closedir(dir);
    return out;
}

struct StoredJob {
    std::string id;
    std::string host;
    std::string owner;
    uid_t uid = static_cast<uid_t>(-1);
    std::vector<int> stepStates;
    std::vector<int> stepFlags;
    std::vector<std::string> stepIds;
    int executables = 0;
};

// The job queue as the stopped daemon left it, by job number.
std::map<int, StoredJob> queuedJobs(const SubmitSite &site) {
    installScheddModel();
    std::map<int, StoredJob> jobs;
    JobQueue queue(
        site.queuePath().c_str(), O_RDONLY, 0, [](const char *) {}, JobQueue::JOB_QUEUE);
    int n = queue.scan([&jobs](Job *job) {
        StoredJob &stored = jobs[job->number()];
        stored.id = job->id().c_str();
        stored.host = job->scheddHost().c_str();
        stored.owner = job->userName().c_str();
        stored.executables = job->executables();
        if (job->credential()) stored.uid = job->credential()->uid();
        JobStep::Cursor cursor = nullptr;
        for (Step *s = job->getFirstJobStep(cursor); s; s = job->getNextJobStep(cursor)) {
            stored.stepStates.push_back(s->state());
            stored.stepFlags.push_back(s->flags());
            stored.stepIds.push_back(s->id().c_str());
        }
        job->deallocate();
        return 0;
    });
    EXPECT_GE(n, 0) << "the job queue cannot be scanned";
    EXPECT_EQ(queue.damagedRecords(), 0);
    return jobs;
}

// The stopped daemon's queue holds exactly the served jobs; the refused ones
// left neither a queue entry nor a spool file.
void expectOnlyServedKept(const SubmitSite &site, const std::vector<int> &served,
                          const std::vector<int> &refused) {
    std::map<int, StoredJob> jobs = queuedJobs(site);
    EXPECT_EQ(jobs.size(), served.size());
    for (int n : served) EXPECT_EQ(jobs.count(n), 1u) << n;
    for (int n : refused) {
        EXPECT_EQ(jobs.count(n), 0u) << n;
        EXPECT_TRUE(spoolFilesOf(site, n).empty()) << n;
    }
}

// The daemon on the site, answering on its Unix socket.
std::unique_ptr<SiteProgram> startDaemon(const SubmitSite &site) {
    auto daemon = standin::startScheddOn(TARV_SCHEDD, site);
    EXPECT_TRUE(daemon->started());
    EXPECT_TRUE(standin::waitUntilAnswering(site, kWaitMs))
        << "the daemon does not answer on " << site.unixPath();
    return daemon;
}

// Stops the daemon the ordinary way; its job queue may be read afterwards.
void stopDaemon(SiteProgram &daemon) {
    ASSERT_EQ(daemon.signal(SIGTERM), 0);
    ASSERT_EQ(daemon.exitCode(kWaitMs), 0);
}

std::unique_ptr<SiteProgram> startCm(const SubmitSite &site) {
    std::string events = site.dir() + "/cm-events";
    auto cm = std::make_unique<SiteProgram>(
        CM_STANDIN,
        std::vector<string>{"cm_standin", standin::kSiteCmAddress,
                            std::to_string(site.negotiatorPort()).c_str(),
                            std::to_string(site.collectorPort()).c_str(), events.c_str()});
    EXPECT_TRUE(standin::waitForLines(events, "ready"));
    return cm;
}

class JobArrivalProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        // A daemon that answers nothing must not hold a test for a minute.
        Connection::Limits l;
        l.receiveTimeoutMs = 20000;
        l.sendTimeoutMs = 20000;
        l.connectTimeoutMs = 5000;
        Connection::setLimits(l);
        ASSERT_TRUE(site.ready());
    }

    // A good job submitted on a connection of its own; its number.
    int submitGood(const JobShape &shape) {
        JobNumber number;
        ArrivalAnswer a = standin::submitOnce(site.unixPath(), shape, &number);
        EXPECT_TRUE(a.stored()) << "accepted " << a.accepted << " done " << a.done << " "
                                << a.failure;
        EXPECT_EQ(a.failure, "");
        return number.number;
    }

    SubmitSite site{"job-arrival"};
};

TEST_F(JobArrivalProcess, AnAcknowledgedJobIsQueuedSpooledAndReportedToTheCentralManager) {
    auto cm = startCm(site);
    auto daemon = startDaemon(site);
    // Two executables, the second over one transfer chunk (64 KiB).
    JobShape shape = shapeOf(2, {3000, 70001}, 2048);
    JobNumber number;
    ArrivalAnswer a = standin::submitOnce(site.unixPath(), shape, &number);
    ASSERT_TRUE(a.stored()) << a.accepted << " " << a.done << " " << a.failure;
    EXPECT_EQ(a.failure, "");
    int key = number.number;
    EXPECT_TRUE(standin::waitForLines(site.dir() + "/cm-events", "negotiator 7"));

    EXPECT_EQ(fileText(spoolName(site, key, ".jcf")), standin::jobCommandFileText(key, 2048));
    for (int i = 0; i < 2; ++i) {
        std::vector<char> sent = standin::executableBytes(key, i, shape.executableSizes[i]);
        std::string suffix = ".ickpt." + std::to_string(i);
        EXPECT_EQ(fileText(spoolName(site, key, suffix.c_str())),
                  std::string(sent.begin(), sent.end()))
            << suffix;
    }
    // Nothing half-written is left beside them.
    EXPECT_EQ(spoolFilesOf(site, key).size(), 3u);

    stopDaemon(*daemon);
    std::map<int, StoredJob> jobs = queuedJobs(site);
    ASSERT_EQ(jobs.count(key), 1u);
    EXPECT_EQ(jobs[key].owner, currentUser());
    EXPECT_EQ(jobs[key].stepStates, (std::vector<int>{Step::STATE_IDLE, Step::STATE_IDLE}));
}

TEST_F(JobArrivalProcess, RefusedJobsAreAnsweredZeroAndStoreNothing) {
    auto daemon = startDaemon(site);
    JobShape good = shapeOf(1, {2048}, 2048);
    int first = submitGood(good);
    struct Case {
        const char *name;
        bool overTcp;
        bool sameNumberAsFirst;
        const char *owner;  // null: the submitting user
        const char *logLine;
    } cases[] = {
        {"duplicate job id", false, true, nullptr, "does not bring a job number this daemon"},
        {"owner is not the proved user", false, false, "nobody", "failed security validation"},
        {"no proved user over TCP", true, false, nullptr, "failed security validation"},
    };
    std::vector<int> refused;
    std::vector<int> served = {first};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int logged = standin::countLines(site.log(), c.logLine);
        int error = 0;
        auto session = c.overTcp ? Session::overTcp("127.0.0.1", site.streamPort(), &error)
                                 : Session::overUnix(site.unixPath(), &error);
        ASSERT_NE(session, nullptr) << "errno " << -error;
        JobNumber number = session->getJobid();
        ASSERT_EQ(number.failure, "");
        if (c.sameNumberAsFirst) number.number = first;
        JobShape shape = good;
        shape.executableSizes = {4000};  // unlike the first job's
        if (c.owner) shape.owner = c.owner;
        ArrivalAnswer a = session->submit(shape, number);
        EXPECT_EQ(a.accepted, 0);
        EXPECT_EQ(a.done, kNoAnswer);
        EXPECT_TRUE(standin::waitForLines(site.log(), c.logLine, logged + 1));
        if (!c.sameNumberAsFirst) refused.push_back(number.number);
        served.push_back(submitGood(good));
    }
    // The first job's files are the first job's.
    EXPECT_EQ(fileText(spoolName(site, first, ".ickpt.0")).size(), 2048u);
    stopDaemon(*daemon);
    expectOnlyServedKept(site, served, refused);
}

// The ids a client writes are claims: the job is named by this daemon's
// host and the number it was handed, and a job claiming the steps of the
// next numbers takes nothing from their submitters.
TEST_F(JobArrivalProcess, AJobGetsTheIdsOfItsProvedNumberWhateverTheClientClaims) {
    auto daemon = startDaemon(site);
    struct Case {
        const char *name;
        Fault fault;
    } cases[] = {
        {"steps claiming the next jobs' step ids", Fault::ForeignStepIds},
        {"another job-queue daemon's host", Fault::ForeignScheddHost},
    };
    std::string host;
    std::vector<int> claimed, later;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        JobNumber number;
        ArrivalAnswer a =
            standin::submitOnce(site.unixPath(), shapeOf(3, {2048}, 2048), &number, c.fault);
        EXPECT_TRUE(a.stored()) << a.accepted << " " << a.done << " " << a.failure;
        host = number.host;
        claimed.push_back(number.number);
        for (int i = 0; i < 3; ++i) later.push_back(submitGood(shapeOf(1, {2048}, 2048)));
    }
    stopDaemon(*daemon);
    std::map<int, StoredJob> jobs = queuedJobs(site);
    for (int n : claimed) {
        ASSERT_EQ(jobs.count(n), 1u) << n;
        const std::string id = host + "." + std::to_string(n);
        EXPECT_EQ(jobs[n].id, id);
        EXPECT_EQ(jobs[n].host, host);
        EXPECT_EQ(jobs[n].stepIds, (std::vector<std::string>{id + ".0", id + ".1", id + ".2"}));
    }
    for (int n : later) {
        ASSERT_EQ(jobs.count(n), 1u) << n;
        EXPECT_EQ(jobs[n].stepIds, std::vector<std::string>{host + "." + std::to_string(n) + ".0"});
    }
}

TEST_F(JobArrivalProcess, BadInputIsRefusedStoresNothingAndTheNextClientIsServed) {
    site.configure(std::string(kJcfLimitKeyword) + " = " + std::to_string(kJcfLimit) + "\n");
    auto daemon = startDaemon(site);
    JobShape good = shapeOf(1, {2048}, 2048);
    struct Case {
        const char *name;
        Fault fault;
        size_t jcfSize;
        const char *owner;  // null: the submitting user
        bool accepted;      // the job itself passed (the first answer is 1)
        const char *logLine;
    } cases[] = {
        {"truncated job record", Fault::TruncatedJob, 2048, nullptr, false,
         "JOB_ARRIVED: Cannot receive job from submit process."},
        {"garbled job record", Fault::GarbledJob, 2048, nullptr, false,
         "JOB_ARRIVED: Cannot receive job from submit process."},
        {"executable shorter than announced", Fault::ExecutableShorter, 2048, nullptr, true,
         "JOB_ARRIVED: Cannot receive executables from request."},
        {"executable longer than announced", Fault::ExecutableLonger, 2048, nullptr, true,
         "JOB_ARRIVED: Cannot receive executables from request."},
        {"command file over the limit", Fault::None, kJcfLimit + 1, nullptr, true,
         "JOB_ARRIVED: Cannot receive users JCF from request."},
        {"owner is not the proved user", Fault::None, 2048, "nobody", false,
         "failed security validation"},
    };
    std::vector<int> refused, served;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int logged = standin::countLines(site.log(), c.logLine);
        JobShape shape = good;
        shape.jcfSize = c.jcfSize;
        if (c.owner) shape.owner = c.owner;
        JobNumber number;
        ArrivalAnswer a = standin::submitOnce(site.unixPath(), shape, &number, c.fault);
        ASSERT_EQ(number.failure, "");
        if (c.accepted) {
            EXPECT_EQ(a.accepted, 1);
            EXPECT_EQ(a.done, 0);
        } else {
            // A job that cannot be read is not answered; one that is read
            // and refused is answered 0.
            EXPECT_NE(a.accepted, 1);
            EXPECT_EQ(a.done, kNoAnswer);
        }
        EXPECT_TRUE(standin::waitForLines(site.log(), c.logLine, logged + 1));
        refused.push_back(number.number);
        served.push_back(submitGood(good));
    }
    stopDaemon(*daemon);
    expectOnlyServedKept(site, served, refused);
}

TEST_F(JobArrivalProcess, AClientThatBreaksOffAfterTheAcknowledgementLeavesNothing) {
    auto daemon = startDaemon(site);
    JobNumber number;
    ArrivalAnswer a = standin::submitOnce(site.unixPath(), shapeOf(2, {5000}, 2048), &number,
                                          Fault::StopAfterAccept);
    ASSERT_EQ(a.accepted, 1);
    EXPECT_TRUE(
        standin::waitForLines(site.log(), "JOB_ARRIVED: Cannot receive executables from request."));
    int next = submitGood(shapeOf(1, {2048}, 2048));
    EXPECT_TRUE(spoolFilesOf(site, number.number).empty());
    stopDaemon(*daemon);
    std::map<int, StoredJob> jobs = queuedJobs(site);
    EXPECT_EQ(jobs.count(number.number), 0u);
    EXPECT_EQ(jobs.count(next), 1u);
    EXPECT_TRUE(spoolFilesOf(site, number.number).empty());
}

TEST_F(JobArrivalProcess, AfterKillNineTheAcknowledgedJobIsBackIdleAndOrphansAreRemoved) {
    auto daemon = startDaemon(site);
    int key = submitGood(shapeOf(2, {4096}, 2048));
    ASSERT_TRUE(daemon->killHard(kWaitMs));

    // Spool files no job owns, and files that are not the daemon's.
    int orphan = key + 100;
    std::vector<std::string> orphans = {spoolName(site, orphan, ".jcf"),
                                        spoolName(site, orphan, ".ickpt.0"),
                                        spoolName(site, orphan, ".ckpt.1")};
    std::vector<std::string> others = {site.spool() + "/jobless.txt",
                                       site.spool() + "/operator-notes",
                                       spoolName(site, orphan, ".jcf.saved")};
    for (const std::string &p : orphans) std::ofstream(p) << "orphan\n";
    for (const std::string &p : others) std::ofstream(p) << "keep\n";

    daemon = startDaemon(site);
    for (const std::string &p : orphans) EXPECT_FALSE(exists(p)) << p;
    for (const std::string &p : others) EXPECT_EQ(fileText(p), "keep\n") << p;
    EXPECT_TRUE(exists(spoolName(site, key, ".jcf")));
    EXPECT_TRUE(exists(spoolName(site, key, ".ickpt.0")));
    stopDaemon(*daemon);
    std::map<int, StoredJob> jobs = queuedJobs(site);
    ASSERT_EQ(jobs.count(key), 1u);
    EXPECT_EQ(jobs[key].stepStates, (std::vector<int>{Step::STATE_IDLE, Step::STATE_IDLE}));
}

TEST_F(JobArrivalProcess, DelegatedCredentialsThatCannotBeTakenPutTheJobOnUserHold) {
    auto daemon = startDaemon(site);
    JobShape shape = shapeOf(2, {2048}, 2048);
    shape.delegatedCredentialBytes = 100;
    int key = submitGood(shape);
    EXPECT_TRUE(standin::waitForLines(site.log(), "Job will be placed on User Hold"));
    // The owner is told by mail.
    EXPECT_TRUE(standin::waitForLines(site.mailPath(), "Job will be placed on User Hold"));
    int next = submitGood(shapeOf(1, {2048}, 2048));
    stopDaemon(*daemon);
    std::map<int, StoredJob> jobs = queuedJobs(site);
    ASSERT_EQ(jobs.count(key), 1u);
    ASSERT_EQ(jobs[key].stepFlags.size(), 2u);
    for (int flags : jobs[key].stepFlags) EXPECT_NE(flags & Step::USER_HOLD, 0);
    ASSERT_EQ(jobs.count(next), 1u);
    EXPECT_EQ(jobs[next].stepFlags, std::vector<int>{0});
}

TEST_F(JobArrivalProcess, WithoutACentralManagerTheReportIsTriedSixTimesThenReset) {
    // Nothing listens at the configured central manager's address.
    auto daemon = startDaemon(site);
    int key = submitGood(shapeOf(1, {2048}, 2048));
    ASSERT_GT(key, 0);
    // The retries wait 1, 2, 4, 8 and 16 seconds between them.
    ASSERT_TRUE(standin::waitForLines(site.log(), "times. Giving up.", 1, 120000));
    EXPECT_EQ(standin::countLines(site.log(), "for transaction 7:"), 6);
    EXPECT_TRUE(standin::waitForLines(site.log(), "Queuing ResetCMOutboundTransaction"));
    EXPECT_EQ(standin::countLines(site.log(), "times. Giving up."), 1);
}

// Runs in a child as the test user: 0 when a job of its own is stored and
// a job claimed for root is refused.
int submitAsTestUser(void *arg) {
    auto *site = static_cast<SubmitSite *>(arg);
    TestUsers &users = TestUsers::get();
    passwd *pw = getpwnam(users.first.c_str());
    if (!pw || setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0)
        return 10;
    JobShape own = shapeOf(1, {2048}, 2048);
    own.owner = users.first;
    if (!standin::submitOnce(site->unixPath(), own).stored()) return 11;
    JobShape claimed = own;
    claimed.owner = "root";
    if (standin::submitOnce(site->unixPath(), claimed).accepted != 0) return 12;
    return 0;
}

TEST_F(JobArrivalProcess, ALocalUserSubmitsAsThemselvesOnly) {
    TestUsers &users = TestUsers::get();
    ASSERT_TRUE(users.made) << users.why;
    auto daemon = startDaemon(site);
    EXPECT_EQ(inChild(submitAsTestUser, &site), 0);
    stopDaemon(*daemon);
    passwd *pw = getpwnam(users.first.c_str());
    ASSERT_NE(pw, nullptr);
    int owned = 0;
    for (const auto &[number, job] : queuedJobs(site)) {
        EXPECT_EQ(job.owner, users.first) << number;
        // The credential is the proved user's, from this machine.
        EXPECT_EQ(job.uid, pw->pw_uid) << number;
        ++owned;
    }
    EXPECT_EQ(owned, 1);
}
// Whether the spool holds the daemon's temporary name of any file.
std::vector<std::string> temporarySpoolFiles(const SubmitSite &site) {
    std::vector<std::string> out;
    DIR *dir = opendir(site.spool().c_str());
    if (!dir) return out;
    while (dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) out.push_back(name);
    }
    closedir(dir);
    return out;
}

// kill -9 at a moment chosen at random while clients submit, run after
// run, then a restart: every job a client saw done for is back whole;
// no job whose files never all arrived, and no temporary file, is left.
TEST_F(JobArrivalProcess, KilledDuringArrivalsItKeepsEveryDoneJobWholeAndNothingHalfMade) {
    constexpr int kRuns = 8;
    constexpr int kClients = 4;
    // Two executables, the second over one transfer chunk (64 KiB), so
    // that a kill often falls inside a file.
    const JobShape shape = shapeOf(2, {30000, 70001}, 4096);
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> killAfterMs(5, 250);
    std::mutex lock;
    std::vector<int> done;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        auto daemon = startDaemon(site);
        std::atomic<bool> killed{false};
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c)
            clients.emplace_back([&] {
                while (!killed) {
                    JobNumber number;
                    ArrivalAnswer a = standin::submitOnce(site.unixPath(), shape, &number);
                    if (!a.stored()) continue;
                    std::lock_guard<std::mutex> guard(lock);
                    done.push_back(number.number);
                }
            });
        usleep(static_cast<useconds_t>(killAfterMs(random) * 1000));
        killed = true;
        ASSERT_TRUE(daemon->killHard(kWaitMs));
        for (std::thread &t : clients) t.join();
    }
    ASSERT_FALSE(done.empty());
    auto daemon = startDaemon(site);
    EXPECT_EQ(temporarySpoolFiles(site), std::vector<std::string>{});
    stopDaemon(*daemon);

    std::map<int, StoredJob> jobs = queuedJobs(site);
    for (int n : done) {
        SCOPED_TRACE("done job " + std::to_string(n));
        ASSERT_EQ(jobs.count(n), 1u);
        for (size_t i = 0; i < shape.executableSizes.size(); ++i) {
            std::vector<char> sent =
                standin::executableBytes(n, static_cast<int>(i), shape.executableSizes[i]);
            std::string suffix = ".ickpt." + std::to_string(i);
            EXPECT_EQ(fileText(spoolName(site, n, suffix.c_str())),
                      std::string(sent.begin(), sent.end()))
                << suffix;
        }
        EXPECT_EQ(fileText(spoolName(site, n, ".jcf")), standin::jobCommandFileText(n, 4096));
    }
    for (const auto &[n, job] : jobs)
        for (int i = 0; i < job.executables; ++i) {
            std::string suffix = ".ickpt." + std::to_string(i);
            EXPECT_TRUE(exists(spoolName(site, n, suffix.c_str()))) << n << suffix;
        }
    EXPECT_EQ(temporarySpoolFiles(site), std::vector<std::string>{});
}

// A name planted in the spool where the next job's file goes, as a link
// to a file elsewhere: the daemon never writes through it. A planted
// temporary name may stay (a daemon that writes unnamed files never uses
// it), but only as the link planted, never as a file of the daemon.
TEST_F(JobArrivalProcess, ALinkPlantedAtASpoolFileNameIsNotFollowed) {
    auto daemon = startDaemon(site);
    const std::string target = site.dir() + "/precious";
    for (const char *planted : {".ickpt.0.tmp", ".jcf.tmp", ".ickpt.0", ".jcf"}) {
        SCOPED_TRACE(planted);
        std::ofstream(target) << "precious\n";
        int error = 0;
        auto session = Session::overUnix(site.unixPath(), &error);
        ASSERT_NE(session, nullptr) << "errno " << -error;
        JobNumber number = session->getJobid();
        ASSERT_EQ(number.failure, "");
        ASSERT_EQ(symlink(target.c_str(), spoolName(site, number.number, planted).c_str()), 0);
        ArrivalAnswer a = session->submit(shapeOf(1, {2048}, 2048), number);
        EXPECT_TRUE(a.stored()) << a.accepted << " " << a.done << " " << a.failure;
        EXPECT_EQ(fileText(target), "precious\n");
        struct stat st;
        ASSERT_EQ(lstat(spoolName(site, number.number, ".ickpt.0").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        ASSERT_EQ(lstat(spoolName(site, number.number, ".jcf").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        std::vector<char> sent = standin::executableBytes(number.number, 0, 2048);
        EXPECT_EQ(fileText(spoolName(site, number.number, ".ickpt.0")),
                  std::string(sent.begin(), sent.end()));
        EXPECT_EQ(fileText(spoolName(site, number.number, ".jcf")),
                  standin::jobCommandFileText(number.number, 2048));
    }
    for (const std::string &name : temporarySpoolFiles(site)) {
        struct stat st;
        ASSERT_EQ(lstat((site.spool() + "/" + name).c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << name;
    }
}

TEST_F(JobArrivalProcess, ASpoolDirectoryOthersCanWriteIsWarnedOfAtStart) {
    const char *const warning = "can be written by group or others";
    struct Case {
        mode_t mode;
        int warnings;
    } cases[] = {{0700, 0}, {0777, 1}, {0770, 1}, {0755, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.mode));
        ASSERT_EQ(chmod(site.spool().c_str(), c.mode), 0);
        const int before = standin::countLines(site.log(), warning);
        auto daemon = startDaemon(site);
        stopDaemon(*daemon);
        EXPECT_EQ(standin::countLines(site.log(), warning) - before, c.warnings);
    }
    ASSERT_EQ(chmod(site.spool().c_str(), 0700), 0);
}
}  // namespace
