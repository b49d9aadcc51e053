// The job-queue daemon's start-up recovery and its spool failure, with the
// real daemon process: a job queue written before the start, spool files
// planted beside it, and a spool on a small file system that fills up.
#include <fcntl.h>
#include <pwd.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "runtime/model/Machine.h"
#include "runtime/model/ZqMachine.h"
#include "runtime/net/Connection.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/store/JobQueue.h"
#include "schedd/LmJob.h"
#include "schedd/LmStep.h"
#include "schedd/ScheddModel.h"
#include "testing/ManagerStandin.h"
#include "testing/SubmitStandin.h"
#include "testing/SubmitStandinSite.h"

namespace {
constexpr long kWaitMs = 20000;

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int countIn(const std::string &text, const std::string &part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

std::unique_ptr<standin::SiteProgram> startDaemon(const standin::SubmitSite &site) {
    auto daemon = standin::startScheddOn(TARV_SCHEDD, site);
    EXPECT_TRUE(daemon->started());
    EXPECT_TRUE(standin::waitForLines(site.log(), "Listening on stream port")) << "no start";
    return daemon;
}

// A job of host spoolhost with one step per state; the steps of a state
// that holds machines get the two given.
void storeJob(JobQueue &queue, int number, const std::vector<int> &states,
              const std::function<void(Job &)> &tune = nullptr) {
    auto *job = static_cast<LmJob *>(Job::createJob());
    job->get_ref("test");
    job->setScheddHost("spoolhost");
    job->setNumber(number);
    for (size_t i = 0; i < states.size(); ++i) {
        Step *step = Step::createStep();
        step->setNumber(static_cast<int>(i));
        job->addStep(step);
        step->state(states[i]);
        if (states[i] == Step::STATE_IDLE) continue;
        step->setDispatchTime(1700000000);
        for (const char *name : {"node-a", "node-b"}) {
            Step::MachineStatusList::cursor_t cursor = nullptr;
            step->machineList().insert_last(static_cast<ZqMachine *>(Machine::add_machine(name)),
                                            cursor);
            cursor->elem->attribute->state(Status::STATUS_RUNNING);
        }
    }
    if (tune) tune(*job);
    ASSERT_EQ(queue.store(*job, 0), 0);
    job->rel_ref("test");
}

TEST(ScheddSpoolProcess, RecoveryBringsBackJobsInTheirStatesAndRemovesOnlyOrphanedSpoolFiles) {
    standin::SubmitSite site("schedd-recovery");
    ASSERT_TRUE(site.ready());
    // Dumps (0x400000), the tree commands (0x200000), the job flow
    // (0x100000) and the spool lines (0x20000).
    site.configure("", "0x720000");
    // The stored steps ran on node-a and node-b; node-b has since been
    // taken out of the configuration, and its jobs must come back all the
    // same.
    site.write("Tarv_admin",
               "localhost: type = machine\n    alias = $(HOST)\n127.0.0.2: type = "
               "machine\n127.0.0.1: type = machine\nnode-a: type = machine\n");
    installScheddModel();
    {
        JobQueue queue(
            site.queuePath().c_str(), 66, 0660, [](const char *) {}, 2);
        // The running step's status on node-b was changed but not yet
        // applied when the queue was written.
        storeJob(queue, 11, {Step::STATE_IDLE, Step::STATE_RUNNING, Step::STATE_COMPLETED},
                 [](Job &job) {
                     JobStep::Cursor cursor = nullptr;
                     job.getFirstJobStep(cursor);
                     Step *running = job.getNextJobStep(cursor);
                     Step::MachineStatusList::cursor_t at = nullptr;
                     running->getFirstMachine(at);
                     ZqMachine *second = running->getNextMachine(at);
                     running->machineStatus(second)->setPendingUpdate(1);
                 });
        // A parallel step of another scheduler holds a job key.
        storeJob(queue, 12, {Step::STATE_IDLE}, [](Job &job) {
            job.setSchedulerId("ext-scheduler");
            JobStep::Cursor cursor = nullptr;
            Step *step = job.getFirstJobStep(cursor);
            step->setJobType(Step::PARALLEL);
            step->setJobKey(77);
        });
    }
    struct File {
        const char *name;
        bool stays;
    } files[] = {
        {"job000011.jcf", true},  {"job000011.ickpt.0", true},  {"job000012.ickpt.0", true},
        {"job000007.jcf", false}, {"job000007.ickpt.0", false}, {"job000013.ickpt.1.tmp", false},
        {"notes.txt", true},      {"job7.jcf", true},           {"job000007.old", true}};
    for (const File &f : files) site.write("spool/" + std::string(f.name), "kept text\n");

    auto daemon = startDaemon(site);
    for (const File &f : files) {
        EXPECT_EQ(exists(site.spool() + "/" + f.name), f.stays) << f.name;
        if (f.stays) {
            EXPECT_EQ(readFile(site.spool() + "/" + f.name), "kept text\n") << f.name;
        }
    }
    EXPECT_TRUE(exists(site.queuePath() + ".dir"));
    EXPECT_TRUE(exists(site.queuePath() + ".pag"));

    const std::string log = site.log();
    for (const char *line : {"doScanQueueJob: Step spoolhost.11.0 is marked IDLE.",
                             "doScanQueueJob: Step spoolhost.11.1 is marked RUNNING.",
                             "doScanQueueJob: Step spoolhost.11.2 is marked COMPLETED.",
                             "doScanQueueJob: Step spoolhost.12.0 is marked IDLE."})
        EXPECT_EQ(standin::countLines(log, line), 1) << line;
    // The running step is verified with its machines, the completed one
    // has its files removed there.
    EXPECT_EQ(standin::countLines(log, "verifyJobStatus: Verifying status of step spoolhost.11.1"),
              1);
    EXPECT_EQ(standin::countLines(log, "for step spoolhost.11.2. destination list = \" [0] node-a "
                                       "[1] node-b \""),
              1);
    EXPECT_EQ(standin::countLines(log, "doScanQueue: Step spoolhost.11.1 was dispatched at"), 1);
    // The status node-b's report left pending is applied again.
    EXPECT_TRUE(standin::waitForLines(log, "JOB_STATUS: Step spoolhost.11.1 has current state "
                                           "(RUNNING).  Server (node-b) is being updated"));
    EXPECT_EQ(standin::countLines(log, "Server (node-a) is being updated"), 0);
    EXPECT_EQ(standin::countLines(log, "Recording job key 77 for spoolhost.12.0"), 1);
    EXPECT_EQ(standin::countLines(log, "Recording job key"), 1);
    EXPECT_EQ(standin::countLines(log, "Job Queue read: 2 jobs."), 1);

    // The registry holds every step in its stored state.
    ASSERT_EQ(daemon->signal(SIGHUP), 0);
    ASSERT_TRUE(standin::waitForLines(log, "SIGHUP occurred"));
    ASSERT_EQ(daemon->signal(SIGHUP), 0);
    ASSERT_TRUE(standin::waitForLines(log, "SIGHUP occurred", 2));
    const std::string dump = readFile(site.dir() + "/SCHEDD.ZqStep");
    for (const char *entry :
         {"Step spoolhost.11.0\n    State: IDLE (0)", "Step spoolhost.11.1\n    State: RUNNING (3)",
          "Step spoolhost.11.2\n    State: COMPLETED (8)",
          "Step spoolhost.12.0\n    State: IDLE (0)"})
        EXPECT_EQ(countIn(dump, entry), 1) << entry;
}

// Jobs stored by an arrival that ended before all their files were in (a
// daemon killed in between): each is removed at start with its files and
// the temporary ones; every other job stays as it was.
TEST(ScheddSpoolProcess, AtStartAJobWhoseArrivalEndedBeforeItsFilesWereCompleteIsRemoved) {
    standin::SubmitSite site("schedd-incomplete");
    ASSERT_TRUE(site.ready());
    installScheddModel();
    struct Case {
        int number;
        int executables;
        int state;
        std::vector<const char *> files;
        bool stays;
    } cases[] = {
        {31, 2, Step::STATE_IDLE, {".ickpt.0", ".ickpt.1", ".jcf"}, true},
        {32, 2, Step::STATE_IDLE, {".ickpt.0"}, false},
        {33, 1, Step::STATE_IDLE, {".ickpt.0.tmp"}, false},
        {34, 1, Step::STATE_IDLE, {".ickpt.0", ".jcf.tmp"}, false},
        // Not as an arrival leaves a job: it ran, and stays.
        {35, 1, Step::STATE_RUNNING, {}, true},
        // No executable to miss.
        {36, 0, Step::STATE_IDLE, {}, true},
        // Its executable's name is a link (made below), not its file.
        {37, 1, Step::STATE_IDLE, {".jcf"}, false},
    };
    {
        JobQueue queue(
            site.queuePath().c_str(), 66, 0660, [](const char *) {}, 2);
        for (const Case &c : cases)
            storeJob(queue, c.number, {c.state},
                     [&c](Job &job) { job.setExecutables(c.executables); });
    }
    auto spoolPath = [&site](int number, const char *suffix) {
        char name[32];
        snprintf(name, sizeof name, "/job%06d%s", number, suffix);
        return site.spool() + name;
    };
    for (const Case &c : cases)
        for (const char *suffix : c.files) std::ofstream(spoolPath(c.number, suffix)) << "file\n";
    ASSERT_EQ(symlink(spoolPath(37, ".jcf").c_str(), spoolPath(37, ".ickpt.0").c_str()), 0);

    auto daemon = startDaemon(site);
    EXPECT_EQ(standin::countLines(site.log(), "Job Queue read: 3 jobs."), 1);
    std::vector<int> kept;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.number);
        const std::string line = "Job spoolhost." + std::to_string(c.number) +
                                 " was stored, but its arrival ended before its spool files";
        EXPECT_EQ(standin::countLines(site.log(), line), c.stays ? 0 : 1);
        for (const char *suffix : c.files) {
            const bool temporary = std::string(suffix).find(".tmp") != std::string::npos;
            EXPECT_EQ(exists(spoolPath(c.number, suffix)), c.stays && !temporary) << suffix;
        }
        if (c.stays) kept.push_back(c.number);
    }
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    ASSERT_EQ(daemon->exitCode(kWaitMs), 0);
    std::vector<int> stored;
    JobQueue queue(
        site.queuePath().c_str(), O_RDONLY, 0, [](const char *) {}, 2);
    queue.scan([&](Job *job) {
        stored.push_back(job->number());
        job->get_ref("test");
        job->rel_ref("test");
        return 1;
    });
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, kept);
}

// ClearJobQueueKey (152) from this machine: the header and the key in one
// record, or the header alone.
bool sendClearKey(const standin::SubmitSite &site, const int *key) {
    int error = 0;
    auto c = standin::connectFrom("127.0.0.1", "127.0.0.1", site.streamPort(), &error);
    if (!c ||
        !Connection::writeHeader(*c, RouteFlag::make(ZQ_ROUTE_API, ZQ_ROUTE_SCHEDD, 152), 210))
        return false;
    int value = key ? *key : 0;
    return (!key || c->route(value)) && c->endofrecord(1);
}

TEST(ScheddSpoolProcess, ClearJobQueueKeyRemovesOnlyTheStoredJobOfItsKey) {
    standin::SubmitSite site("schedd-clear-key");
    ASSERT_TRUE(site.ready());
    // The command trace (0x20000000000) and the key line (0x800000000).
    site.configure("", "0x20800000000");
    installScheddModel();
    {
        JobQueue queue(
            site.queuePath().c_str(), 66, 0660, [](const char *) {}, 2);
        storeJob(queue, 21, {Step::STATE_IDLE});
        storeJob(queue, 22, {Step::STATE_IDLE});
    }
    auto daemon = startDaemon(site);
    const int keys[] = {0, -3, 21};
    for (const int &key : keys) ASSERT_TRUE(sendClearKey(site, &key));
    ASSERT_TRUE(sendClearKey(site, nullptr));  // no key: refused, and the daemon serves on
    ASSERT_TRUE(standin::waitForLines(site.log(), "Error receiving jobqueue_key."));
    ASSERT_TRUE(standin::waitForLines(site.log(), "@@@ ClearJobQueueKeyCmd key", 3));
    EXPECT_EQ(standin::countLines(site.log(), "Clearing jobqueue_key 21."), 1);
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    ASSERT_EQ(daemon->exitCode(kWaitMs), 0);

    std::vector<int> stored;
    JobQueue queue(
        site.queuePath().c_str(), O_RDONLY, 0, [](const char *) {}, 2);
    queue.scan([&](Job *job) {
        stored.push_back(job->jobQueueKey());
        job->get_ref("test");
        job->rel_ref("test");
        return 1;
    });
    EXPECT_EQ(stored, std::vector<int>{22});
}

// A small file system mounted over the site's spool for the test's life.
class SmallSpool {
  public:
    explicit SmallSpool(const std::string &dir) : dir_(dir) {
        mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m,mode=0700") == 0;
        if (!mounted_) error_ = errno;
    }
    ~SmallSpool() {
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    int error() const { return error_; }
    // Writes a filler file until the file system is full.
    void fill() {
        std::ofstream filler(dir_ + "/filler", std::ios::binary);
        std::string block(4096, 'f');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) &&
               filler.flush()) {
        }
    }
    void free() { unlink((dir_ + "/filler").c_str()); }
    // Frees bytes of the filler: room for a record rewritten, none for a
    // job.
    void leaveRoom(off_t bytes) {
        struct stat st;
        std::string filler = dir_ + "/filler";
        if (stat(filler.c_str(), &st) == 0 && st.st_size > bytes) {
            EXPECT_EQ(truncate(filler.c_str(), st.st_size - bytes), 0);
        }
    }

  private:
    std::string dir_;
    bool mounted_ = false;
    int error_ = 0;
};

// GetJobid (30) over TCP: the number answered, or -2 when nothing came.
int getJobid(const standin::SubmitSite &site, std::string &host) {
    int error = 0;
    auto c = standin::connectFrom("127.0.0.1", "127.0.0.1", site.streamPort(), &error);
    if (!c || !standin::sendRequest(*c, ZQ_ROUTE_API, ZQ_ROUTE_SCHEDD, 30)) return -2;
    c->decode();
    string answer;
    int number = -2;
    if (!c->skiprecord() || !c->route(answer) || !c->route(number)) return -2;
    host = answer.c_str();
    return number;
}

TEST(ScheddSpoolProcess, AFullSpoolDrainsWithOneMailAndFreedSpaceResumesWithAnother) {
    standin::SubmitSite site("schedd-spool-full");
    ASSERT_TRUE(site.ready());
    SmallSpool spool(site.spool());
    if (!spool.mounted() && spool.error() == EPERM) GTEST_SKIP() << "mounting needs root";
    ASSERT_TRUE(spool.mounted()) << strerror(spool.error());
    site.configure("TARV_ADMIN = root\nSCHEDD_INTERVAL = 1\n", "0x120000");
    auto daemon = startDaemon(site);
    std::string host;
    int first = getJobid(site, host);
    ASSERT_GT(first, 0);

    // Job numbers come from a block stored ahead; once the spool is full
    // the record of an arriving job finds no room.
    spool.fill();
    standin::JobShape shape;
    passwd *pw = getpwuid(geteuid());
    shape.owner = pw ? pw->pw_name : "root";
    shape.steps = 40;  // the record needs fresh blocks of the full spool
    bool stored = true;
    for (int i = 0; i < 100 && stored; ++i)
        stored = standin::submitOnce(site.unixPath(), shape).stored();
    ASSERT_FALSE(stored);
    ASSERT_TRUE(
        standin::waitForLines(site.log(), "DRAIN_COMMAND: scheddDrainedBeforeSpoolError : false"));
    EXPECT_EQ(getJobid(site, host), -1);
    EXPECT_EQ(standin::countLines(site.log(), "DrainSchedd: This Tarw_schedd will be drained now."),
              1);
    ASSERT_TRUE(standin::waitForLines(site.mailPath(), "Subject: Tarvex Problem"));
    EXPECT_EQ(standin::countLines(site.mailPath(), "To: root"), 1);

    // While the spool stays full the checks find it failing: the daemon
    // stays drained and hands out no number, also with room left for a
    // record rewritten in place but not for a job.
    spool.leaveRoom(16384);
    const int ticks = standin::countLines(site.log(), "check spool for LmDaemon");
    ASSERT_TRUE(standin::waitForLines(site.log(), "check spool for LmDaemon", ticks + 3));
    // A check logs its finding after its tick's line.
    EXPECT_TRUE(standin::waitForLines(site.log(), "does not take a durable write", 3));
    EXPECT_EQ(getJobid(site, host), -1);
    EXPECT_EQ(host, "Drained");
    EXPECT_EQ(standin::countLines(site.log(), "RESUME_COMMAND"), 0);
    EXPECT_EQ(standin::countLines(site.mailPath(), "Subject: Tarvex Recovery"), 0);

    // The context timer finds the spool usable again and resumes.
    spool.free();
    ASSERT_TRUE(standin::waitForLines(site.mailPath(), "Subject: Tarvex Recovery", 1, kWaitMs));
    ASSERT_TRUE(standin::waitForLines(site.log(), "RESUME_COMMAND: Schedd is resuming.."));
    EXPECT_GT(getJobid(site, host), 0);
    EXPECT_EQ(standin::countLines(site.mailPath(), "Subject: Tarvex Problem"), 1);
    EXPECT_EQ(standin::countLines(site.mailPath(), "Subject: Tarvex Recovery"), 1);
    EXPECT_EQ(standin::countLines(site.log(), "DRAIN_COMMAND: Schedd is draining."), 1);
    EXPECT_EQ(standin::countLines(site.log(), "RESUME_COMMAND: Schedd is resuming.."), 1);
    EXPECT_FALSE(exists(site.spool() + "/.spool_probe"));
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    EXPECT_EQ(daemon->exitCode(kWaitMs), 0);
}
// The client saw its job done; the job queue's update with the job's
// credentials then fails (the spool filled up in between): the job stays,
// with its files, as it was stored at its arrival.
TEST(ScheddSpoolProcess, AJobWhoseCredentialsCannotBeStoredStaysWithItsFiles) {
    standin::SubmitSite site("schedd-spool-creds");
    ASSERT_TRUE(site.ready());
    SmallSpool spool(site.spool());
    if (!spool.mounted() && spool.error() == EPERM) GTEST_SKIP() << "mounting needs root";
    ASSERT_TRUE(spool.mounted()) << strerror(spool.error());
    site.configure("TARV_ADMIN = root\n", "0x120000");
    auto daemon = startDaemon(site);
    standin::JobShape shape;
    passwd *pw = getpwuid(geteuid());
    shape.owner = pw ? pw->pw_name : "root";
    // Enough steps, and a job record big enough (its output statements),
    // that the update needs fresh blocks of the full spool, whether it
    // rewrites the job record alone or the steps with it.
    shape.steps = 40;
    for (int i = 0; i < 32; ++i)
        shape.clusterOutput.push_back({"/remote/" + std::string(240, 'r') + std::to_string(i),
                                       "/local/" + std::string(240, 'l') + std::to_string(i)});
    shape.beforeCredentials = [&spool] { spool.fill(); };
    standin::JobNumber number;
    standin::ArrivalAnswer a = standin::submitOnce(site.unixPath(), shape, &number);
    ASSERT_TRUE(a.stored()) << a.accepted << " " << a.done << " " << a.failure;
    ASSERT_TRUE(standin::waitForLines(site.log(), "with its credentials. The job stays"));
    spool.free();
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    ASSERT_EQ(daemon->exitCode(kWaitMs), 0);

    char key[16];
    snprintf(key, sizeof key, "%06d", number.number);
    EXPECT_TRUE(exists(site.spool() + "/job" + key + ".ickpt.0"));
    EXPECT_TRUE(exists(site.spool() + "/job" + key + ".jcf"));
    std::vector<int> stored;
    JobQueue queue(
        site.queuePath().c_str(), O_RDONLY, 0, [](const char *) {}, 2);
    queue.scan([&](Job *job) {
        stored.push_back(job->number());
        job->get_ref("test");
        job->rel_ref("test");
        return 1;
    });
    EXPECT_EQ(stored, std::vector<int>{number.number});
}
}  // namespace
