// The end of a job on the real daemon, after its one step ran its road
// (JobStart, 99 exchange, running, completed): the re-arm for the next
// occurrence of a recurring reservation against the job's end, the copy of
// the job's cluster output files as its owner, and the step's usage sent
// to the central manager for fair share.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/model/Machine.h"
#include "runtime/model/Node.h"
#include "runtime/model/Reservation.h"
#include "runtime/model/Status.h"
#include "runtime/model/Step.h"
#include "runtime/model/Task.h"
#include "runtime/net/Connection.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/security/test/SecurityTestUsers.h"
#include "runtime/model/FairShareData.h"
#include "runtime/store/FairShareQueue.h"
#include "runtime/store/ReservationQueue.h"
#include "testing/DispatchSite.h"
#include "testing/JobControlClient.h"
#include "testing/ManagerStandin.h"
#include "testing/StartdNode.h"
#include "testing/SubmitStandin.h"
#include "testing/SubmitStandinSite.h"

namespace {
using standin::ControlOrder;
using standin::SiteProgram;
using standin::StartdNode;
using standin::SubmitSite;

// Upper bound in milliseconds for the daemon to start answering and for its hard kill to take
// effect.
constexpr long kWaitMs = 20000;
// Sent in JobStart and in each JobStatus, and seen again in the manager's completion report. run()
// spells it out there as the text 5000, so the two must change together.
constexpr int kDispatchTime = 5000;
const char *const kNode = "127.0.0.10";

class JobEndSite {
  public:
    // cmOptions: the central manager stand-in's options after its events.
    explicit JobEndSite(const std::string &name,
                        const std::vector<string> &cmOptions = {"--binding-id", "40"},
                        const std::string &debugFlags = "0x100300000")
        : site(name) {
        std::string admin = std::string("localhost: type = machine\n    alias = $(HOST)\n") +
                            standin::kSiteCmAddress + ": type = machine\n127.0.0.1: type = machine\n" +
                            kNode + ": type = machine\n";
        site.write("Tarv_admin", admin);
        site.configure("STARTD_STREAM_PORT = " + std::to_string(startdPort.port()) + "\n",
                       debugFlags);
        std::vector<string> argv{"cm_standin", standin::kSiteCmAddress,
                                 std::to_string(site.negotiatorPort()).c_str(),
                                 std::to_string(site.collectorPort()).c_str(), cmEvents().c_str()};
        argv.insert(argv.end(), cmOptions.begin(), cmOptions.end());
        cm = std::make_unique<SiteProgram>(CM_STANDIN, argv);
        // A constructor cannot return a result, so each test asserts ok before going on. Waiting
        // for the manager's "ready" line means the daemon is not started before its manager is up.
        ok = site.ready() && startdPort.port() > 0 &&
             standin::waitForLines(cmEvents(), "ready");
    }

    bool start() {
        // The daemon must answer before the node is created, because the node is given the
        // daemon's stream port. Both must be up before the first jobStart(), which names this node
        // as the step's machine.
        daemon = standin::startScheddOn(TARV_SCHEDD, site);
        if (!standin::waitUntilAnswering(site, kWaitMs)) return false;
        standin::StartdNodeShape shape;
        shape.address = kNode;
        shape.port = startdPort.port();
        shape.scheddPort = site.streamPort();
        shape.machines = {kNode};
        node = std::make_unique<StartdNode>(STARTD_STANDIN, shape);
        return node->ready();
    }

    std::string cmEvents() const { return site.dir() + "/cm-events"; }

    // The job's one step id, or empty.
    std::string submit(standin::JobShape shape) {
        // These two sizes replace whatever the caller put in the shape. The shape is taken by
        // value, so the caller's own copy stays as it was.
        shape.executableSizes = {256};
        shape.jcfSize = 0;
        // Without an owner the job belongs to the effective user of this process.
        // submitAsTestUser() fills the owner in first, so this lookup is skipped there.
        if (shape.owner.empty()) {
            passwd *pw = getpwuid(geteuid());
            shape.owner = pw ? pw->pw_name : "root";
        }
        standin::JobNumber number;
        if (!standin::submitOnce(site.unixPath(), shape, &number).stored()) return "";
        // Host h and job number 7 give "h.7.0"; the last part is always 0 because each job here
        // has a single step.
        return number.host + "." + std::to_string(number.number) + ".0";
    }

    // JobStart of the step on the node, as the central manager, which
    // names the reservation the step is bound to.
    int jobStart(const std::string &stepId, const std::string &reservationId) {
        standin::Dispatch d;
        d.machines = {kNode};
        d.dispatchTime = kDispatchTime;
        d.restartable = true;
        d.reservationId = reservationId;
        return standin::sendJobStart(standin::kSiteCmAddress, site.streamPort(), stepId, d);
    }

    // JobStatus from the node: the daemon's answer.
    int jobStatus(const std::string &stepId, int code, int completionCode = 0) {
        return standin::sendJobStatus(kNode, site.streamPort(), stepId, code, completionCode,
                                      kDispatchTime);
    }

    // The step's whole road up to its completion report: empty, or the
    // stage that failed.
    std::string run(const std::string &stepId, const std::string &reservationId = "") {
        // Each stage depends on the one before it, and the first that fails returns its name.
        // Callers compare the result with the empty string, so a failing assertion prints the
        // stage.
        if (jobStart(stepId, reservationId) != 1) return "JobStart";
        if (!node->waitFor("order " + stepId)) return "start order";
        // The daemon asks for the number of networks once per machine.
        const int starting = jobStatus(stepId, Status::STATUS_STARTING);
        if (starting != 99 && starting != 1) return "starting";
        if (jobStatus(stepId, Status::STATUS_RUNNING) != 1) return "running";
        // The completion code 3 is arbitrary but has to match the last number of the report line
        // awaited next.
        if (jobStatus(stepId, Status::STATUS_COMPLETED, 3) != 1) return "completed";
        // Once this line is there the manager has the report, but the daemon may still be working
        // on the end of the job. Tests therefore wait for later effects instead of checking them
        // at once.
        if (!standin::waitForLines(cmEvents(), "report 10 " + stepId + " 5000 3"))
            return "completion report";
        return "";
    }

    // Cuts at the last dot, so "h.7.0" becomes "h.7" and dots inside the host name do no harm.
    std::string jobOf(const std::string &stepId) { return stepId.substr(0, stepId.rfind('.')); }

    // Members are destroyed in reverse order: the node, the daemon and the manager go before the
    // port and the site they were built on. Keep the site first.
    SubmitSite site;
    standin::ReservedPort startdPort;
    std::unique_ptr<SiteProgram> cm;
    std::unique_ptr<SiteProgram> daemon;
    std::unique_ptr<StartdNode> node;
    bool ok = false;
};

// A file that cannot be opened gives an empty string, the same as an empty file, so check that it
// exists first.
std::string contentOf(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Writes straight into the daemon's queue file, so call it before start(). The queue object is
// closed on return. A failed assertion leaves only this helper, not the test that called it.
void storeReservation(const std::string &spool, const char *id, int64_t recurrence,
                      int64_t lastTime) {
    ReservationQueue q((spool + "/reservation_queue").c_str(), O_RDWR | O_CREAT, 0660, nullptr);
    Reservation r{string(id)};
    // With a recurrence of 3600 the occurrences fall at now - 3600, now and now + 3600. A job that
    // ends a few seconds later has its next one almost an hour ahead.
    r.startTime = time(nullptr) - 3600;
    r.duration = 600;
    r.recurrence = recurrence;
    r.lastTime = lastTime;
    ASSERT_EQ(q.store(r), 0) << id;
}

TEST(JobEndProcess, ARecurringReservationReArmsItsJobWhileOccurrencesAreLeft) {
    JobEndSite s("jobend-rearm");
    ASSERT_TRUE(s.ok);
    const int64_t now = time(nullptr);
    // Every hour from an hour ago: the next occurrence is within the hour.
    storeReservation(s.site.spool(), "c1.1.r", 0, -1);
    storeReservation(s.site.spool(), "c1.2.r", 3600, -1);
    // The next occurrence, at about now + 3600, lies after this last time of now + 1800, so none
    // is left. The reservation below ends at now + 18000 and still has some.
    storeReservation(s.site.spool(), "c1.3.r", 3600, now + 30 * 60);
    storeReservation(s.site.spool(), "c1.4.r", 3600, now + 5 * 3600);
    // Stored with occurrence 7 in its id, while the step is bound to occurrence 12 of the same
    // reservation.
    storeReservation(s.site.spool(), "c1.5.r.7", 3600, -1);
    ASSERT_TRUE(s.start());
    struct Row {
        const char *what;
        const char *stepReservation;
        // Three rows are true, and the count after the loop expects exactly that many, so a new
        // re-armed row has to raise it.
        bool rearmed;
    } rows[] = {
        {"not bound", "", false},
        {"bound to a reservation that is gone", "c1.9.r.3", false},
        {"one-time reservation", "c1.1.r.1", false},
        {"recurring without a last time", "c1.2.r.12", true},
        {"last time before the next occurrence", "c1.3.r.2", false},
        {"last time after the next occurrence", "c1.4.r.2", true},
        {"the reservation stored under an occurrence's id", "c1.5.r.12", true},
    };
    // All rows share one daemon and one log, which is why the lines looked for carry the job's own
    // id.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        standin::JobShape shape;
        shape.reservationId = row.stepReservation;
        const std::string id = s.submit(shape);
        ASSERT_FALSE(id.empty());
        ASSERT_EQ(s.run(id, row.stepReservation), "");
        const std::string job = s.jobOf(id);
        if (row.rearmed) {
            EXPECT_TRUE(standin::waitForLines(s.site.log(),
                                              "stepsHaveTerminated: Job " + job + " requeued to CM."));
            // Idle again (the re-arm is done before the manager is told):
            // the central manager may start it once more.
            EXPECT_EQ(s.jobStart(id, "c1.r.40"), 1);
            // Two orders are needed because run() already caused the first one for this step.
            EXPECT_TRUE(s.node->waitFor("order " + id, 2));
            // An absence proves something only after the job has got far enough, so it is checked
            // after the second start order has arrived.
            EXPECT_EQ(standin::countLines(s.site.log(), "TERMINATE_JOB: Job " + job + " is"), 0);
        } else {
            EXPECT_TRUE(standin::waitForLines(s.site.log(),
                                              "TERMINATE_JOB: Job " + job + " is terminating."));
            EXPECT_EQ(standin::countLines(s.site.log(), "Job " + job + " requeued to CM"), 0);
        }
    }
    // One RecurringJobArrived per re-armed job.
    EXPECT_EQ(standin::countLines(s.cmEvents(), "negotiator 171"), 3);
}

// Submits as the first test user; the step id goes back through the pipe.
struct UserSubmit {
    JobEndSite *site;
    standin::JobShape shape;
    int out;
};

// Runs in the child and reports through its exit value: 10 for the change of user, 11 for the
// submit, 12 for the pipe. It needs to start as root.
int submitAsTestUser(void *arg) {
    auto *req = static_cast<UserSubmit *>(arg);
    passwd *pw = getpwnam(TestUsers::get().first.c_str());
    // The order matters: groups and group id go first, because after setuid() the process no
    // longer has the right to change them.
    if (!pw || setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0)
        return 10;
    req->shape.owner = TestUsers::get().first;
    const std::string id = req->site->submit(req->shape);
    if (id.empty()) return 11;
    return write(req->out, id.data(), id.size()) == static_cast<ssize_t>(id.size()) ? 0 : 12;
}

// The child's memory is lost to the parent, hence the pipe. An id is far smaller than a pipe's
// buffer, so the child can write it and finish before anyone reads. Any failure gives an empty
// string.
std::string submitAsUser(JobEndSite &s, const standin::JobShape &shape) {
    int p[2];
    if (pipe(p) != 0) return "";
    UserSubmit req{&s, shape, p[1]};
    const int rc = inChild(submitAsTestUser, &req);
    // With the parent's write end closed, a read from an empty pipe returns 0 instead of blocking
    // for ever.
    close(p[1]);
    char buf[256];
    const ssize_t n = rc == 0 ? read(p[0], buf, sizeof buf) : -1;
    close(p[0]);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

void writeFile(const std::string &path, const std::string &text, uid_t uid, gid_t gid,
               mode_t mode) {
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // owner and mode change. Setting the mode explicitly makes it independent of the umask.
    std::ofstream(path) << text;
    ASSERT_EQ(chown(path.c_str(), uid, gid), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

TEST(JobEndProcess, ClusterOutputFilesAreCopiedAsTheOwnerAndNeverThroughALink) {
    TestUsers &users = TestUsers::get();
    ASSERT_TRUE(users.made) << users.why;
    passwd *pw = getpwnam(users.first.c_str());
    ASSERT_NE(pw, nullptr);
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    JobEndSite s("jobend-copy");
    ASSERT_TRUE(s.ok);
    const std::string base = s.site.dir() + "/files";
    // The empty entry comes first because it creates the base directory that holds the others. The
    // user owns them all, so directory permissions do not explain a refused copy.
    for (const char *d : {"", "/out", "/home", "/other"}) {
        const std::string dir = base + d;
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
        ASSERT_EQ(chown(dir.c_str(), uid, gid), 0) << dir;
    }
    writeFile(base + "/out/a.dat", "alpha", uid, gid, 0640);
    // Root could read this file, so the row that uses it fails only if the daemon really opens the
    // source as the job's owner.
    writeFile(base + "/out/secret", "root only", 0, 0, 0600);
    ASSERT_EQ(symlink((base + "/out").c_str(), (base + "/linked-out").c_str()), 0);
    ASSERT_EQ(symlink((base + "/other").c_str(), (base + "/linked-home").c_str()), 0);
    ASSERT_TRUE(s.start());

    struct Row {
        const char *what;
        std::string remote, local;
        // Where the copy lands (empty: nowhere), and the daemon's line.
        std::string landed, line;
    } rows[] = {
        {"copied as the owner", base + "/out/a.dat", base + "/home/a.dat", base + "/home/a.dat",
         "All output files specified in the cluster_output_file statements have been copied."},
        {"source under a symbolic link", base + "/linked-out/a.dat", base + "/home/b.dat", "",
         "Cannot open " + base + "/linked-out/a.dat"},
        {"target under a symbolic link", base + "/out/a.dat", base + "/linked-home/c.dat", "",
         "Cannot create " + base + "/linked-home/c.dat"},
        {"a file only root may read", base + "/out/secret", base + "/home/d.dat", "",
         "Cannot open " + base + "/out/secret"},
        {"a relative path", "out/a.dat", base + "/home/e.dat", "",
         "Cannot copy out/a.dat to " + base + "/home/e.dat: both paths must be absolute."},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        standin::JobShape shape;
        // Source first, then target.
        shape.clusterOutput = {{row.remote, row.local}};
        const std::string id = submitAsUser(s, shape);
        ASSERT_FALSE(id.empty());
        ASSERT_EQ(s.run(id), "");
        const std::string job = s.jobOf(id);
        // The file checks below do not wait, so they rely on the copy being over when this line is
        // logged.
        EXPECT_TRUE(standin::waitForLines(s.site.log(),
                                          "TERMINATE_JOB: Job " + job + " is terminating."));
        struct stat st {};
        if (!row.landed.empty()) {
            ASSERT_EQ(stat(row.landed.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, uid);
            // The same mode as the source file, which was written with 0640.
            EXPECT_EQ(st.st_mode & 0777, 0640u);
            EXPECT_EQ(contentOf(row.landed), "alpha");
        } else {
            EXPECT_NE(stat(row.local.c_str(), &st), 0);
            // The target under the link would really land here, so it is also looked for by its
            // direct path.
            EXPECT_NE(stat((base + "/other/c.dat").c_str(), &st), 0);
        }
        // The success line names no job, so the count of 1 holds only while a single row copies
        // successfully.
        EXPECT_EQ(standin::countLines(s.site.log(), row.line), 1);
    }
}

TEST(JobEndProcess, ACompletedStepsUsageGoesToTheCentralManagerAndTheFairShareQueue) {
    JobEndSite s("jobend-fairshare");
    ASSERT_TRUE(s.ok);
    ASSERT_TRUE(s.start());
    std::vector<std::string> ids;
    for (int i = 0; i < 2; ++i) {
        const std::string id = s.submit(standin::JobShape{});
        ASSERT_FALSE(id.empty());
        ASSERT_EQ(s.run(id), "");
        ids.push_back(id);
        // The table of the step's own usage: its owner's entry.
        EXPECT_TRUE(standin::waitForLines(s.cmEvents(), "fairshare " + id + " 1"));
    }
    // The daemon's table outlives the daemon in its queue file: one entry
    // for the owner of both steps.
    ASSERT_TRUE(s.daemon->killHard(kWaitMs));
    passwd *pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    // Opened without O_CREAT, so a queue file the daemon never wrote is not created here.
    FairShareQueue q((s.site.spool() + "/fair_share_queue").c_str(), O_RDWR, 0660, nullptr);
    std::vector<std::string> names;
    // The name is copied before the element is released, and elements of another type are skipped
    // but still released.
    q.scan([&](const string &, Element *e) {
        if (auto *d = dynamic_cast<FairShareData *>(e)) names.push_back(d->name.c_str());
        if (e) e->deallocate();
        return 0;
    });
    // Comparing the whole list also catches a second entry for the same owner, which two separate
    // steps could have left.
    EXPECT_EQ(names, std::vector<std::string>{pw->pw_name});
}

// The central manager's answer to the fair-share data: 0 says it has fair
// share off, which turns it off here (no step's usage is sent, and the
// daemon's table waits to be sent with the full job list); another
// interval than this daemon's is taken once. The collector never answers,
// so only these answers change fair share.
TEST(JobEndProcess, TheCentralManagersFairShareAnswerTurnsFairShareOffOrSetsTheInterval) {
    struct Case {
        const char *answer;
        const char *logged;  // after the first step's data, %s its id
        bool on;             // fair share is on after the answer
    } cases[] = {
        {"0",
         "FAIRSHARE_WARNING: Data in %s hasn't been accepted by the CM because Fair Share "
         "Scheduling is turned off in the CM. Turn off Fair Share Scheduling on this Schedd.",
         false},
        {"600",
         "FAIRSHARE_WARNING: FAIR_SHARE_INTERVAL has been changed from 168 to 600 to be "
         "consistent with the CM.",
         true},
    };
    const std::string table = "globalScheddFairShareHashtable";
    // Each case gets a fresh site, because the answer changes the state of the running daemon.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        JobEndSite s("jobend-fairshare-answer",
                     {"--binding-id", "40", "--interval", "none", "--fair-share-answer", c.answer},
                     "0x2100300000");
        ASSERT_TRUE(s.ok);
        ASSERT_TRUE(s.start());
        const std::string first = s.submit(standin::JobShape{});
        ASSERT_FALSE(first.empty());
        ASSERT_EQ(s.run(first), "");
        // The first step's usage arrives in both cases, since the daemon learns the manager's
        // answer only by sending data.
        ASSERT_TRUE(standin::waitForLines(s.cmEvents(), "fairshare " + first + " 1"));
        // The second case has no %s in its text, so the id passed here goes unused.
        const std::string logged = string::format(c.logged, first.c_str()).c_str();
        EXPECT_TRUE(standin::waitForLines(s.site.log(), logged));

        // Submitted only after the first answer has been logged, so this step shows how the daemon
        // behaves afterwards.
        const std::string second = s.submit(standin::JobShape{});
        ASSERT_FALSE(second.empty());
        ASSERT_EQ(s.run(second), "");
        EXPECT_TRUE(standin::waitForLines(s.site.log(),
                                          "TERMINATE_JOB: Job " + s.jobOf(second) + " is terminating."));
        // The full job list carries the daemon's table, or marks it once.
        for (int i = 0; i < 2; ++i) {
            ControlOrder all;
            all.number = 25;
            all.answers = 0;
            standin::cmOrder(standin::kSiteCmAddress, s.site.streamPort(), all);
        }
        ControlOrder release;
        release.number = 118;
        EXPECT_EQ(standin::cmOrder(standin::kSiteCmAddress, s.site.streamPort(), release),
                  std::vector<int>{1});
        const std::string marked = "wait_to_be_sent is set to true in " + table;
        if (c.on) {
            EXPECT_TRUE(standin::waitForLines(s.cmEvents(), "fairshare " + second + " 1"));
            EXPECT_TRUE(standin::waitForLines(s.cmEvents(), "fairshare " + table + " 1", 2));
            // Two steps and two tables were answered with 600, yet the change is logged once,
            // because the interval already matches after the first answer.
            EXPECT_EQ(standin::countLines(s.site.log(), logged), 1);
            EXPECT_EQ(standin::countLines(s.site.log(), marked), 0);
        } else {
            // Both lists must be finished before the zero counts below mean anything. Two lists
            // but one marking shows that the second finds the table already marked.
            EXPECT_TRUE(standin::waitForLines(s.site.log(), "SendAllJobs completed, sent 0 jobs.", 2));
            EXPECT_EQ(standin::countLines(s.site.log(), marked), 1);
            EXPECT_EQ(standin::countLines(s.cmEvents(), "fairshare " + second), 0);
            EXPECT_EQ(standin::countLines(s.cmEvents(), "fairshare " + table), 0);
        }
    }
}
}  // namespace
