// The job-queue daemon's services against the real daemon process: the
// master's drain, flush and resume and its accounting switches, the job
// query, the history transfer of the accounting merge and the purge, each
// also from an unprivileged local user made with useradd.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/model/Job.h"
#include "runtime/model/QueryParms.h"
#include "runtime/net/Connection.h"
#include "runtime/security/test/SecurityTestUsers.h"
#include "runtime/store/HistoryStream.h"
#include "schedd/ScheddModel.h"
#include "testing/ScheddServiceClient.h"
#include "testing/SubmitStandin.h"
#include "testing/SubmitStandinSite.h"

namespace {
using standin::QueryAnswer;
using standin::SiteProgram;
using standin::SubmitSite;

// Runs the real schedd as a separate process on a private site and checks its services from
// outside, by the answers over the local socket, the text of its log and the contents of its
// history file. The fixture writes a configuration first, and a test calls start() once its files
// and settings are in place. Requests go out from the test process for the privileged side and
// from child processes that give up root for the unprivileged side. Log counts run over the whole
// life of one daemon, so expected numbers depend on the order of the requests before them.
constexpr long kWaitMs = 20000;

// Gives an empty string for a file that cannot be opened as well as for an empty one, so a
// comparison with "" accepts either.
std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Holds the site, the daemon and the test accounts for one test. SetUp leaves the daemon
// unstarted, so that a test can still put files in place or choose another configuration.
class ServicesProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        users = &TestUsers::get();
        ASSERT_TRUE(users->made) << users->why;
        // These limits hold for the connections made by the test process, so an unanswered request
        // ends in a failure and not in a hang.
        Connection::Limits l;
        l.receiveTimeoutMs = kWaitMs;
        l.sendTimeoutMs = kWaitMs;
        l.connectTimeoutMs = 5000;
        Connection::setLimits(l);
        ASSERT_TRUE(site.ready());
        installScheddModel();
        configure("ACCT = A_ON A_RES\n");
    }
    // The accounting lines come in through acct, after the settings shared by the tests. With a
    // daemon already running, a SIGHUP must follow for the new text to be reread, as the history
    // test does.
    void configure(const std::string &acct) {
        site.configure("TARV_ADMIN = root\nHISTORY = " + history() +
                           "\nRESERVATION_HISTORY = " + site.dir() + "/reservation_history\n" +
                           acct,
                       "0x20000100000");
    }
    // Waits until the daemon answers on the site, since a started process need not be listening
    // yet.
    void start() {
        daemon = standin::startScheddOn(TARV_SCHEDD, site);
        ASSERT_TRUE(daemon->started());
        ASSERT_TRUE(standin::waitUntilAnswering(site, kWaitMs));
    }
    std::string history() const { return site.dir() + "/history"; }
    // Counts from the start of the log, so a message repeated within a test adds up.
    int lines(const std::string &text) { return standin::countLines(site.log(), text); }
    // Opens a fresh session for each number; when none can be opened, the default JobNumber is
    // returned.
    standin::JobNumber jobid() {
        auto session = standin::Session::overUnix(site.unixPath());
        return session ? session->getJobid() : standin::JobNumber();
    }
    // A root job of that many steps; its id.
    std::string submit(int steps) {
        // The step ids used by the query test are built on the returned "host.number" by adding
        // ".0", ".1" and so on. A failed submit is reported with EXPECT because ASSERT cannot be
        // used in a function that returns a value.
        standin::JobShape shape;
        shape.owner = "root";
        shape.steps = steps;
        standin::JobNumber number;
        EXPECT_TRUE(standin::submitOnce(site.unixPath(), shape, &number).stored());
        return number.host + "." + std::to_string(number.number);
    }

    TestUsers *users = nullptr;
    SubmitSite site{"schedd-services"};
    // Declared after site, so it is destroyed first, while the site still exists.
    std::unique_ptr<SiteProgram> daemon;
};

// The first test user's ids.
bool becomeTestUser() {
    // The groups must go before the user id: after setuid the process no longer has the right to
    // change them. The change cannot be taken back, so this is called in a child and never in the
    // test process itself.
    passwd *pw = getpwnam(TestUsers::get().first.c_str());
    return pw && setgroups(0, nullptr) == 0 && setgid(pw->pw_gid) == 0 && setuid(pw->pw_uid) == 0;
}

TEST_F(ServicesProcess, DrainFlushAndResumeFromTheMasterDecideWhatTheDaemonHandsOut) {
    start();
    ASSERT_GT(jobid().number, 0);
    // The rows run in order against one daemon. A drained daemon still answers a request for a job
    // number, but with the host "Drained"; flushing leaves real numbers being handed out.
    struct {
        int order;
        const char *line;
        bool drained;
    } steps[] = {{45, "DRAIN_COMMAND: scheddDrainedBeforeSpoolError : true", true},
                 {46, "RESUME_COMMAND: Schedd is resuming..", false},
                 {47, "FLUSH_COMMAND: Schedd is flushing.", false},
                 {46, "RESUME_COMMAND: Schedd is resuming..", false}};
    int resumes = 0;
    for (const auto &s : steps) {
        SCOPED_TRACE(s.order);
        ASSERT_EQ(standin::masterOrder(site.unixPath(), s.order), 0);
        if (s.order == 46) ++resumes;
        // The resume line is shared by two rows, so it is expected once after the second row and
        // twice after the fourth, while the drain and flush lines occur once.
        EXPECT_EQ(lines(s.line), s.order == 46 ? resumes : 1);
        standin::JobNumber n = jobid();
        EXPECT_EQ(n.host == "Drained", s.drained) << n.host;
    }
    EXPECT_EQ(lines("@@@ DrainSchedd"), 1);
    EXPECT_EQ(lines("@@@ FlushSchedd"), 1);
}

TEST_F(ServicesProcess, TheAccountingSwitchesAnswerOneAndChangeOnlyTheirOwnBit) {
    start();
    // Zero disables and any other value tried here resumes, shown by 5 and 7. No message is
    // contained in another, because "reservation" stands between the verb and "accounting", so
    // each is counted exactly once.
    struct {
        int order, value;
        const char *line;
    } cases[] = {{113, 0, "Request received to disable accounting"},
                 {145, 5, "Request received to resume reservation accounting"},
                 {145, 0, "Request received to disable reservation accounting"},
                 {113, 7, "Request received to resume accounting"}};
    for (const auto &c : cases) {
        EXPECT_EQ(standin::masterOrderWithInt(site.unixPath(), c.order, c.value), 1);
        EXPECT_EQ(lines(c.line), 1) << c.line;
    }
    // Any other element is acknowledged and changes nothing.
    const int before = lines("Request received to");
    // The answer 1 alone does not show that a switch was changed; the unchanged count of the
    // shared message prefix does.
    EXPECT_EQ(standin::masterOrderWithText(site.unixPath(), 113, "on"), 1);
    EXPECT_EQ(lines("Request received to"), before);
    // No element at all: logged, and no answer.
    ASSERT_EQ(standin::masterOrder(site.unixPath(), 145), 0);
    EXPECT_EQ(lines("Error routing control value for ControlReservationAccountingCommand"), 1);
    EXPECT_EQ(lines("Request received to"), before);
}

TEST_F(ServicesProcess, TheHistoryGoesToAnAdministratorAndOnlyAnAcknowledgedTransferEmptiesIt) {
    // Two records left by an earlier run.
    {
        auto stream = HistoryStream::open(history().c_str(), 0600);
        ASSERT_TRUE(stream);
        for (int n : {5, 6}) {
            // The reference taken under the tag "test" is given back under the same tag once the
            // record has been appended.
            Job *job = Job::createNew("test");
            job->setScheddHost("oldhost");
            job->setNumber(n);
            ASSERT_EQ(stream->append(*job), 1);
            job->rel_ref("test");
        }
    }
    site.write("reservation_history", "occurrence text\n");
    // The raw bytes on disk are the yardstick for both the transferred data and the file left
    // behind.
    const std::string records = readFile(history());
    start();
    // As the test user: refused, the file untouched.
    struct Request {
        std::string socket;
    } request{site.unixPath()};
    // The child reports through its exit code: 0 for the refusal -3, 10 when it could not change
    // user, 20 for any other status.
    EXPECT_EQ(inChild(
                  [](void *arg) -> int {
                      if (!becomeTestUser()) return 10;
                      auto a = standin::getHistory(static_cast<Request *>(arg)->socket, 0, 1);
                      return a.status == -3 ? 0 : 20;
                  },
                  &request),
              0);
    EXPECT_EQ(readFile(history()), records);
    // The order of the rows matters, since they share one history file. Breaking off and declining
    // to acknowledge both leave the records, the fifth row empties the file, and the last then
    // finds nothing and gets -1.
    struct {
        int kind, ack, version;
        bool breakOff;
        int status;
        std::string bytes, after;
    } cases[] = {
        // An old peer names no kind and gets the job history.
        {1, 0, 89, false, 1, records, records},
        {1, 0, 210, false, 1, "occurrence text\n", records},
        // A requester that breaks off leaves the file and its lock.
        {0, 1, 210, true, 1, records, records},
        {0, 0, 210, false, 1, records, records},
        {0, 1, 210, false, 1, records, ""},
        {0, 1, 210, false, -1, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("kind " + std::to_string(c.kind) + " ack " + std::to_string(c.ack) +
                     " version " + std::to_string(c.version));
        standin::HistoryAnswer a =
            standin::getHistory(site.unixPath(), c.kind, c.ack, c.version, c.breakOff);
        EXPECT_EQ(a.status, c.status);
        // A requester that broke off may hold only part of the data, so its bytes are not
        // compared.
        if (!c.breakOff) {
            EXPECT_EQ(a.bytes, c.bytes);
        }
        EXPECT_EQ(readFile(history()), c.after);
    }
    // Job accounting switched off in the configuration: no file to give.
    configure("ACCT = A_RES\n");
    // Counted before the signal, so that the wait is for a new line and not for one already in the
    // log.
    const int hups = lines("SIGHUP occurred");
    ASSERT_EQ(daemon->signal(SIGHUP), 0);
    ASSERT_TRUE(standin::waitForLines(site.log(), "SIGHUP occurred", hups + 1));
    // The file is empty by now, which gave -1 in the last row; -2 therefore shows that the
    // configuration decided the answer.
    EXPECT_EQ(standin::getHistory(site.unixPath(), 0, 1).status, -2);
    EXPECT_EQ(lines("GET_HISTORY:  No history file available."), 1);
}

TEST_F(ServicesProcess, AQueryAnswersTheJobsAskedForAndAlwaysEndsItsReply) {
    start();
    const std::string two = submit(2), three = submit(3);
    // Sends one query as root with the given flags and lists. The calls stand inside the table
    // below, so every query has been answered before the first row is checked.
    auto ask = [this](int flags, std::vector<string> owners, std::vector<string> jobs,
                      std::vector<string> steps) {
        QueryParms parms;
        parms.userName = "root";
        parms.userId = 0;
        parms.flags = flags;
        parms.users = std::move(owners);
        parms.jobIds = std::move(jobs);
        parms.stepIds = std::move(steps);
        return standin::query(site.unixPath(), parms);
    };
    auto s = [](const std::string &id) { return string(id.c_str()); };
    using Jobs = std::vector<QueryAnswer::Job>;
    // Order counts, both of the jobs and of the steps within a job.
    auto same = [](const Jobs &got, const Jobs &want) {
        if (got.size() != want.size()) return false;
        for (size_t i = 0; i < got.size(); ++i)
            if (got[i].id != want[i].id || got[i].steps != want[i].steps) return false;
        return true;
    };
    const Jobs all = {{two, {two + ".0", two + ".1"}},
                      {three, {three + ".0", three + ".1", three + ".2"}}};
    // Selections add up: an unknown user beside "root" does no harm, and a job id together with a
    // step id yields the whole first job plus one step of the second. A job chosen by steps
    // carries only those steps, such as .0 and .2 of three.
    struct {
        const char *what;
        QueryAnswer answer;
        Jobs want;
    } cases[] = {
        {"all", ask(QueryParms::ALL, {}, {}, {}), all},
        {"no flags", ask(0, {}, {}, {}), {}},
        {"by user", ask(QueryParms::BY_USER, {"nobody-here", "root"}, {}, {}), all},
        {"by another user", ask(QueryParms::BY_USER, {"nobody-here"}, {}, {}), {}},
        {"two steps of one job",
         ask(QueryParms::BY_STEP_ID, {}, {}, {s(three + ".0"), s(three + ".2")}),
         {{three, {three + ".0", three + ".2"}}}},
        {"a job by id, another by a step",
         ask(QueryParms::BY_JOB_ID | QueryParms::BY_STEP_ID, {}, {s(two)}, {s(three + ".1")}),
         {{two, {two + ".0", two + ".1"}}, {three, {three + ".1"}}}},
        {"unknown ids", ask(QueryParms::BY_JOB_ID, {}, {"nohost.99"}, {}), {}},
        {"parameters that cannot be read", standin::queryGarbled(site.unixPath()), {}},
    };
    for (const auto &c : cases) {
        // The end mark is checked apart from the jobs, because an empty result and a reply that
        // was cut short would otherwise look alike.
        EXPECT_TRUE(c.answer.ended) << c.what;
        EXPECT_TRUE(same(c.answer.jobs, c.want)) << c.what << ": " << c.answer.jobs.size();
    }
    // Caused by the row without flags; the unreadable parameters cause the next one.
    EXPECT_EQ(lines("QUERY: Unknown query command type."), 1);
    EXPECT_EQ(lines("QUERY: Cannot receive command parameters."), 1);

    // The test user claiming root is refused; as itself it is served.
    struct Request {
        std::string socket;
        int uid;
        std::string name;
    } claims[] = {{site.unixPath(), 0, "root"},
                  {site.unixPath(), static_cast<int>(getpwnam(users->first.c_str())->pw_uid),
                   users->first}};
    for (Request &r : claims) {
        // The exit code is the number of jobs received. The failure codes 100 and 101 lie far from
        // the expected 0 and 2, and the 2 shows that a user may see root's jobs.
        int jobs = inChild(
            [](void *arg) -> int {
                auto *req = static_cast<Request *>(arg);
                if (!becomeTestUser()) return 100;
                QueryParms parms;
                parms.userName = req->name.c_str();
                parms.userId = req->uid;
                parms.flags = QueryParms::ALL;
                QueryAnswer a = standin::query(req->socket, parms);
                return a.ended ? static_cast<int>(a.jobs.size()) : 101;
            },
            &r);
        EXPECT_EQ(jobs, r.uid == 0 ? 0 : 2) << r.name;
    }
    EXPECT_EQ(lines("QUERY: The request names user id 0, but the connection proved user id"), 1);
}

TEST_F(ServicesProcess, APurgeComesOnlyFromAnAdministratorAndEachHostIsHandled) {
    start();
    // The answer is 1 for refused and carried out requests alike, so what really happened is read
    // from the log.
    auto purge = [this](int uid, const char *name, std::vector<string> hosts) {
        ControlParms p;
        p.userId = uid;
        p.userName = name;
        p.hosts = std::move(hosts);
        return standin::purge(site.unixPath(), p);
    };
    EXPECT_EQ(purge(0, "root", {"127.0.0.1", "nosuch.example"}), 1);
    EXPECT_EQ(lines("PURGE: Purging machine 127.0.0.1."), 1);
    EXPECT_EQ(lines("PURGE: All transactions to machine 127.0.0.1 are purged."), 1);
    EXPECT_EQ(lines("PURGE: Machine nosuch.example not known. Purge complete."), 1);
    EXPECT_EQ(purge(0, "root", {}), 1);
    EXPECT_EQ(lines("PURGE: No host specified."), 1);
    // User id 0 belongs to root, so the name "daemon" contradicts it.
    EXPECT_EQ(purge(0, "daemon", {"127.0.0.1"}), 1);
    EXPECT_EQ(lines("PURGE: Sender's daemon name does not match userid name root"), 1);

    // The test user, as root and as itself (no administrator): nothing.
    struct Request {
        std::string socket;
        int uid;
        std::string name;
    } claims[] = {{site.unixPath(), 0, "root"},
                  {site.unixPath(), static_cast<int>(getpwnam(users->first.c_str())->pw_uid),
                   users->first}};
    for (Request &r : claims)
        EXPECT_EQ(inChild(
                      [](void *arg) -> int {
                          auto *req = static_cast<Request *>(arg);
                          if (!becomeTestUser()) return 100;
                          ControlParms p;
                          p.userId = req->uid;
                          p.userName = req->name.c_str();
                          p.hosts = {"127.0.0.1"};
                          // Here too 1 only means that an answer came; the log lines after the
                          // loop prove the refusal.
                          return standin::purge(req->socket, p) == 1 ? 0 : 101;
                      },
                      &r),
                  0);
    // The false claim to be root fails on the user id; the honest request passes that check and
    // fails on the missing administrator right.
    EXPECT_EQ(lines("PURGE: The request names user id 0, but the connection proved user id"), 1);
    EXPECT_EQ(lines("PURGE: Only ZQ admin is permitted to issue control commands."), 1);
    // Still the single purge from the first request: neither the mismatched name nor the two child
    // requests added one.
    EXPECT_EQ(lines("PURGE: Purging machine 127.0.0.1."), 1);
}

TEST_F(ServicesProcess, UnderHalvaneOnlyMembersOfTheSecurityAdministratorsGroupPurgeOrGetHistory) {
    // Set before start(), so the daemon comes up with the group rule already in force.
    configure("ACCT = A_ON\nSECURITY_MECHANISM = HALVANE\nSEC_ADMIN_GROUP = " + users->group +
              "\n");
    start();
    // The first test user is in the group; the second and root are not
    // (root is in TARV_ADMIN, which plays no part here).
    struct Request {
        std::string socket, user;
        int purge = standin::kNoServiceAnswer, history = standin::kNoServiceAnswer;
    } requests[] = {{site.unixPath(), users->second}, {site.unixPath(), users->first}};
    for (Request &r : requests) {
        SCOPED_TRACE(r.user);
        EXPECT_EQ(inChild(
                      [](void *arg) -> int {
                          auto *req = static_cast<Request *>(arg);
                          passwd *pw = getpwnam(req->user.c_str());
                          // The same order of steps as in becomeTestUser, but for the account
                          // named in the request.
                          if (!pw || setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 ||
                              setuid(pw->pw_uid) != 0)
                              return 100;
                          ControlParms p;
                          p.userId = static_cast<int>(pw->pw_uid);
                          p.userName = req->user.c_str();
                          p.hosts = {"127.0.0.1"};
                          if (standin::purge(req->socket, p) != 1) return 101;
                          // An exit code cannot be negative, so 10 is added: -1 arrives as 9 and
                          // -3 as 7, both clear of 100 and 101.
                          return standin::getHistory(req->socket, 0, 0).status + 10;
                      },
                      &r),
                  r.user == users->first ? 10 - 1 : 10 - 3)
            << "the history: -1 (empty) for a member, -3 for another";
    }
    ControlParms root;
    root.userId = 0;
    root.userName = "root";
    root.hosts = {"127.0.0.1"};
    // Root gets the same acknowledgement as the others, though its purge is not carried out; the
    // history status does tell the refusal.
    EXPECT_EQ(standin::purge(site.unixPath(), root), 1);
    EXPECT_EQ(standin::getHistory(site.unixPath(), 0, 0).status, -3);
    // Only the member's purge was carried out, and no refusal was logged.
    EXPECT_EQ(lines("PURGE: Purging machine 127.0.0.1."), 1);
    EXPECT_EQ(lines("PURGE: Only ZQ admin is permitted"), 0);
}

}  // namespace
