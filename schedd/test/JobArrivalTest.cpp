// Job arrival on a daemon object in this process, its configuration and
// queues in a scratch directory and a central manager listening on
// loopback: GetJobid while drained, an interactive job's exchange, the
// files and credentials fetched for a step, and the reports of a new job
// to the central manager with their retries.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/base/Log.h"
#include "runtime/config/ConfigReport.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/model/Job.h"
#include "runtime/model/Node.h"
#include "runtime/model/Task.h"
#include "runtime/net/Connection.h"
#include "runtime/net/ConnectionStream.h"
#include "runtime/net/LocalPeer.h"
#include "runtime/net/Socket.h"
#include "runtime/net/Transport.h"
#include "runtime/process/NetProcess.h"
#include "runtime/store/JobQueue.h"
#include "runtime/stream/ZqStream.h"
#include "schedd/JobNumberLedger.h"
#include "schedd/LmDaemon.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"
#include "schedd/commands/JobArrivedOutbound.h"
#include "schedd/commands/RecurringJobArrivedOutbound.h"
#include "schedd/commands/ScheddCommandTable.h"
#include "schedd/commands/SendExecutableInbound.h"
#include "schedd/test/ScheddTestSupport.h"
#include "testing/LogCapture.h"

namespace {
// The upper bound of the waits in milliseconds. They end as soon as their condition holds, so only
// a failing test takes the full 20 seconds.
constexpr long kWaitMs = 20000;

// Takes the effective user, since that is whom the serving side sees at the other end of a local
// socket. A user id without a passwd entry falls back to root.
std::string currentUser() {
    passwd *pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "root";
}

// A central manager on loopback: answers [int 1] to every request and
// keeps the transaction numbers it was sent.
class CentralManager {
  public:
    // The port is left to the kernel and read back with getsockname. The thread starts last, when
    // the descriptor it polls is already listening.
    CentralManager() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(listen(fd_, 8), 0);
        EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len), 0);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { acceptLoop(); });
    }
    // The loop must have ended before the descriptor is closed, or it could poll a number that has
    // been reused. It sees stop_ after at most 50 ms when idle; a connection that has fallen
    // silent holds it up until the 5 second socket timeout.
    ~CentralManager() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    // Waits (bounded) until number has arrived count times.
    bool waitFor(int number, int count) {
        std::unique_lock<std::mutex> guard(lock_);
        // numbers_ is never cleared, so count covers everything that has arrived since
        // construction and not just since this call. When the time runs out, wait_for returns what
        // the condition says then.
        return arrived_.wait_for(guard, std::chrono::milliseconds(kWaitMs), [&] {
            int n = 0;
            for (int got : numbers_) n += got == number;
            return n >= count;
        });
    }

  private:
    void acceptLoop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The short poll timeout is what lets an idle loop notice stop_.
            if (poll(&p, 1, 50) <= 0) continue;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            Socket::setTimeouts(c, 5000, 5000);
            ConnectionStream s(std::make_unique<SocketTransport>(c));
            uint32_t word = 0;
            int version = 0;
            // One connection may carry several requests, and it is served until no further header
            // can be read. Connections are taken one after the other, so a second client waits in
            // the listen backlog meanwhile.
            while (!stop_ && Connection::readHeader(s, word, version)) {
                int ack = 1;
                // The body has to be read past before the stream turns to encoding; the answer is
                // the same whatever the request held.
                s.skipRequest();
                s.encode();
                if (!s.route(ack) || !s.endofrecord(1)) break;
                // The number is recorded only after its answer has been sent, so a wait that
                // succeeds also means that the daemon was answered.
                std::lock_guard<std::mutex> guard(lock_);
                numbers_.push_back(RouteFlag::number(word));
                arrived_.notify_all();
            }
        }
    }
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable arrived_;
    std::vector<int> numbers_;
};

// The scratch site: configuration files, the spool, the mail capture.
struct Site : schedd_test::ScratchSite {
    explicit Site(int cmPort)
        : ScratchSite("schedd-arrival", "localhost: type = machine\n127.0.0.1: type = machine\n",
                      false) {
        // The limit of 4096 bytes for a job command file is what the cases with 4097 bytes exceed
        // by one. The port has to be that of a manager already listening, which is why it comes in
        // through the constructor.
        write("Tarv_config", "SPOOL = " + spool + "\nADMIN_FILE = " + dir +
                                 "/Tarv_admin\nTARV_ADMIN = root\nMAIL_PROGRAM = " + dir +
                                 "/mail.sh\nALLOW_ROOT_JOBS = true\nMAX_JCF_SIZE = 4096\n"
                                 "CENTRAL_MANAGER_LIST = 127.0.0.1\nNEGOTIATOR_STREAM_PORT = " +
                                 std::to_string(cmPort) + "\n");
    }
};

// One daemon object for the file's tests, as its main would make it, with
// its central manager.
struct Daemon {
    // Declared before site, because members are initialized in this order and the site writes this
    // manager's port into its configuration.
    CentralManager cm;
    Site site{cm.port()};
    LmDaemon *daemon = nullptr;
    Daemon() {
        // A client in these tests may close its end while the daemon still writes. SIGPIPE would
        // then end the whole test process; ignored, it leaves the write to fail with an error.
        signal(SIGPIPE, SIG_IGN);
        schedd_test::installModel();
        daemon = new LmDaemon(1);
        // The global pointers and the site's configuration have to be in place before config and
        // init_queues run on the daemon.
        adopt();
        daemon->config();
        daemon->init_queues();
        Printer::setDefPrinter(nullptr);
        registerScheddCommands();
    }
    // Other files' daemon objects and configurations may have been made
    // since: this daemon and the site's configuration are in force again.
    void adopt() {
        LmDaemon::theLmDaemon = daemon;
        NetProcess::theNetProcess = daemon;
        ZqNetProcess::theZqNetProcess = daemon;
        setLocalRouteKind(daemon->transactionOrigin());
        // A new configuration is read on every call. install gives back the one it replaces, and
        // the reference to that one is dropped here.
        auto *config = new ZqConfig;
        ConfigReport report;
        EXPECT_EQ(config->read(string((site.dir + "/Tarv.cfg").c_str()), report,
                               ZqConfig::ReadFrom::Files),
                  0);
        // Anything the reader reports about the site's files counts as a failure, so a setting it
        // objects to shows up here and not in some later test.
        for (const ConfigReport::Entry &e : report.entries()) ADD_FAILURE() << e.text.c_str();
        if (ZqConfig *previous = ZqConfig::install(config)) previous->rel_ref("ZqConfig::install");
    }
};

Daemon &theDaemon() {
    // Never destroyed (other objects of the process point at it); its
    // scratch directory goes when the process ends.
    static Daemon *d = [] {
        auto *made = new Daemon;
        // The exit handler takes a lambda without captures, so the path has to be static. It is
        // constructed before the handler is registered, and exit runs such things in reverse
        // order, so the string still exists when the handler uses it.
        static const std::string dir = made->site.dir;
        std::atexit([] { (void)std::system(("rm -rf '" + dir + "'").c_str()); });
        return made;
    }();
    // Also done on later calls, so a test gets its daemon in force by calling this function first,
    // even if it needs nothing from the result.
    d->adopt();
    return *d;
}

// A client connected to the daemon's command table the way a local
// submit client or starter is: the serving side proves the client by its
// socket (this process's user).
class Client {
  public:
    Client() {
        // The server gets fds[0] and the test keeps fds[1]. Both have a 10 second timeout, so an
        // answer that does not come ends in a failed read instead of a hang.
        int fds[2] = {-1, -1};
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        Socket::setTimeouts(fds[0], 10000, 10000);
        Socket::setTimeouts(fds[1], 10000, 10000);
        // The descriptor is copied into the lambda, as the array is gone once the constructor
        // returns while the thread still runs.
        server_ = std::thread([fd = fds[0]] {
            ConnectionStream s(std::make_unique<LocalPeerTransport>(fd, LocalPeerRule::Any));
            Connection::serve(s);
        });
        stream = std::make_unique<ConnectionStream>(std::make_unique<SocketTransport>(fds[1]));
    }
    ~Client() { finish(); }
    // Ends the connection and waits for the serving side to end too.
    void finish() {
        // The stream goes first: its end is what lets the serving side stop reading, and joining
        // before that would wait for a thread that is itself waiting for this client. A second
        // call, from the destructor, finds nothing left to do.
        stream.reset();
        if (server_.joinable()) server_.join();
    }
    void header(int number, int version = 210) {
        // Writes the header but does not end the record. The caller adds the body of the request,
        // if it has one, and then calls endofrecord.
        ASSERT_TRUE(Connection::writeHeader(
            *stream, RouteFlag::make(ZQ_ROUTE_API, ZQ_ROUTE_SCHEDD, number), version));
    }
    // [int] from the next record; INT32_MIN when none came.
    int readInt() {
        // The answers read here are 0 and 1, so INT32_MIN cannot be mistaken for one. It covers a
        // closed connection, a timeout and a record too short to hold an int.
        int v = 0;
        stream->decode();
        return stream->skiprecord() && stream->route(v) ? v : INT32_MIN;
    }
    void sendInt(int v) {
        stream->encode();
        ASSERT_TRUE(stream->route(v) && stream->endofrecord(1));
    }
    std::unique_ptr<ConnectionStream> stream;

  private:
    std::thread server_;
};

struct JobNumber {
    std::string host;
    // -2 means that no answer was read; it differs from the -1 of a drained daemon and from every
    // number handed out.
    int number = -2;
};

// Each successful call uses up a job number. The tests that submit a job start with it, because an
// arriving job is taken only under a number that was handed out before.
JobNumber getJobid() {
    Client c;
    c.header(30);
    EXPECT_TRUE(c.stream->endofrecord(1));
    JobNumber out;
    string host;
    c.stream->decode();
    if (c.stream->skiprecord() && c.stream->route(host) && c.stream->route(out.number))
        out.host = host.c_str();
    return out;
}

// A job of this host and number whose owner is this process's user.
LmJob *ownJob(int number, int steps) {
    LmJob *job = schedd_test::makeJob(Socket::localHostName().c_str(), number,
                                      std::vector<int>(static_cast<size_t>(steps), 0));
    // The owner has to be the user whom the socket proves, or the arrival is refused, as the case
    // with the owner "nobody" shows. The caller owns the job returned and ends with
    // rel_ref("test").
    auto *owner = new Credential;
    EXPECT_EQ(owner->getCredentials(string(currentUser().c_str())), 0);
    job->credential(*owner);
    return job;
}

TEST(JobArrival, GetJobidWhileDrainingAnswersDrainedAndDrawsNoNumber) {
    Daemon &d = theDaemon();
    struct Case {
        const char *what;
        int drain;
    } cases[] = {{"draining", 2}, {"drained", 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts undrained to learn the current number. If that is 41, the request after
        // the drain must get 42; a 43 would mean that the refused request had used one up.
        d.daemon->setDrainState(0);
        JobNumber before = getJobid();
        ASSERT_GT(before.number, 0);
        EXPECT_EQ(before.host, Socket::localHostName().c_str());
        d.daemon->setDrainState(c.drain);
        JobNumber drained = getJobid();
        EXPECT_EQ(drained.host, "Drained");
        EXPECT_EQ(drained.number, -1);
        d.daemon->setDrainState(0);
        EXPECT_EQ(getJobid().number, before.number + 1) << "a number was drawn while drained";
    }
}

TEST(JobArrival, AnInteractiveJobIsAnsweredTwiceWithoutFilesAndItsStepsAreStamped) {
    Daemon &d = theDaemon();
    const int number = getJobid().number;
    ASSERT_GT(number, 0);
    LmJob *job = ownJob(number, 2);
    job->setKind(Job::INTERACTIVE);
    job->resmgrjobid();
    // Taken before the job is sent, so the daemon's start stamp, in whole seconds, cannot be
    // smaller.
    const int64_t before = time(nullptr);
    {
        Client c;
        c.header(34);
        Element *const element = job;
        ASSERT_TRUE(c.stream->route(element) && c.stream->endofrecord(1));
        // Two separate answers: the first accepts the job record, the second ends the arrival. For
        // a batch job the files travel between the two; here nothing does.
        EXPECT_EQ(c.readInt(), 1) << "accepted";
        EXPECT_EQ(c.readInt(), 1) << "done, with no executable or job command file sent";
        c.sendInt(0);  // no delegated credentials
    }
    string id = job->id();
    // A job that is found comes back with a reference counted for the caller, which rel_jobRef
    // gives back below. The lookups that expect null have nothing to release.
    ScheddJob *record = d.daemon->registry().findJob(id);
    ASSERT_NE(record, nullptr) << "the job is kept";
    JobStep::Cursor cursor = nullptr;
    int steps = 0;
    for (Step *s = record->job()->getFirstJobStep(cursor); s;
         s = record->job()->getNextJobStep(cursor), ++steps)
        EXPECT_GE(s->startTime(), before) << s->id().c_str();
    EXPECT_EQ(steps, 2);
    EXPECT_EQ(record->job()->userName(), currentUser().c_str());
    record->rel_jobRef("test");
    // The report travels on a connection of its own and may arrive after the client has its
    // answers, hence the bounded wait.
    EXPECT_TRUE(d.cm.waitFor(7, 1)) << "the central manager hears of the job";
    job->rel_ref("test");
}

bool anyLineHas(const LogCapture &log, const std::string &part) {
    for (const std::string &line : log.lines())
        if (line.find(part) != std::string::npos) return true;
    return false;
}

// Waits (bounded) until a line holding part has been logged.
bool waitForLine(const LogCapture &log, const std::string &part) {
    // Looks every 5 ms, so up to 4000 times. It is meant for lines from threads that the test
    // cannot join.
    for (long waited = 0; waited < kWaitMs; waited += 5) {
        if (anyLineHas(log, part)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// The scheduler id decides about the report: an empty id and the built-in scheduler's id lead to
// one, "sched-x" does not. The add event is expected in all three cases.
TEST(JobArrival, OnlyABuiltInSchedulersJobIsReportedButEveryJobHasItsAddEvent) {
    struct Case {
        const char *schedulerId;
        bool reported;
    } cases[] = {{"", true}, {ScheddRegistry::kBuiltInScheduler, true}, {"sched-x", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.schedulerId);
        theDaemon();
        LmJob *job = ownJob(getJobid().number, 1);
        job->setKind(Job::INTERACTIVE);
        job->setSchedulerId(c.schedulerId);
        job->resmgrjobid();
        // The capture starts before the client connects, so that no line of the arrival is missed.
        LogCapture log(D::LOCKS | D::GENERAL);
        {
            Client client;
            client.header(34);
            Element *const element = job;
            ASSERT_TRUE(client.stream->route(element) && client.stream->endofrecord(1));
            EXPECT_EQ(client.readInt(), 1);
            EXPECT_EQ(client.readInt(), 1);
            client.sendInt(0);
        }
        const std::string id = job->id().c_str();
        // The client's destructor has joined the serving thread by now, so everything that thread
        // logged is in the capture. That is what makes it sound to check here that a line is
        // absent.
        EXPECT_EQ(anyLineHas(log, "JobReportOutboundTransaction(int, ScheddJob*): Job " + id +
                                      ", jobRef count incremented to"),
                  c.reported)
            << "a JobArrived report for the central manager";
        EXPECT_TRUE(log.has("Send ZQR_JOB_ADD_EVENT for job " + id + ".\n"));
        // The report's sender writes into this capture until its thread
        // lets go of the queue, its last line.
        if (c.reported) {
            EXPECT_TRUE(waitForLine(log, "void MachineQueue::run(): Machine Queue "));
        }
        job->rel_ref("test");
    }
}

TEST(JobArrival, ARefusedJobIsAnsweredZeroAndLeavesNothing) {
    Daemon &d = theDaemon();
    const std::string host = Socket::localHostName().c_str();
    struct Case {
        const char *what;
        // Applied to a good job before it is sent, so each case differs from an acceptable job in
        // one respect and the logged reason can be told apart.
        std::function<void(LmJob &)> change;
        const char *line;  // %s the host, %d the number
    } cases[] = {
        {"an owner who is not the proved user",
         [](LmJob &job) {
             auto *claimed = new Credential;
             EXPECT_EQ(claimed->getCredentials(string("nobody")), 0);
             job.credential(*claimed);
         },
         "JOB_ARRIVED: Job %s.%d failed security validation. Owner is nobody\n"},
        {"a step naming an executable the job does not send",
         [](LmJob &job) {
             // With one executable announced the only valid index is 0, and the task below names
             // 1.
             job.setExecutables(1);
             JobStep::Cursor cursor = nullptr;
             auto *node = new Node;
             auto *task = new Task;
             task->executableIndex = 1;
             node->tasks.append(task);
             job.getFirstJobStep(cursor)->nodes().append(node);
         },
         "JOB_ARRIVED: Job %s.%d names executable 1 for a step, but the job sends 1. No further "
         "processing will occur.\n"},
        {"two steps under one step number",
         [](LmJob &job) {
             // makeJob has already numbered the first step 0. The second takes the same number
             // with an id of its own, and the refusal shows that the different id does not make
             // the two distinct.
             Step *second = Step::createStep();
             second->setNumber(0);
             second->setId(string("claimed.id.1"));
             job.addStep(second);
         },
         "JOB_ARRIVED: InsertJob failed for Job %s.%d. No further processing will occur.\n"},
        {"cluster information", [](LmJob &job) { job.setClusterInfo(new ClusterInfo); },
         "JOB_ARRIVED: Job %s.%d carries cluster information, but this daemon belongs to no "
         "multicluster. No further processing will occur.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const int number = getJobid().number;
        ASSERT_GT(number, 0);
        LmJob *job = ownJob(number, 1);
        c.change(*job);
        job->resmgrjobid();
        LogCapture log(D::ALWAYS);
        {
            Client client;
            client.header(34);
            Element *const element = job;
            ASSERT_TRUE(client.stream->route(element) && client.stream->endofrecord(1));
            // A refusal is a single 0 in place of the first answer, and the client sends no files
            // after it.
            EXPECT_EQ(client.readInt(), 0);
        }
        EXPECT_TRUE(log.has(string::format(c.line, host.c_str(), number).c_str()));
        string id = job->id();
        EXPECT_EQ(d.daemon->registry().findJob(id), nullptr);
        // Steps are looked up apart from jobs, so the absence of the job alone would not show that
        // its step is gone as well.
        EXPECT_EQ(d.daemon->registry().findStep(string::format("%s.%d.0", host.c_str(), number),
                                                "test"),
                  nullptr);
        job->rel_ref("test");
    }
}

// One file record as a submit client sends it: the announced length,
// then the bytes it really has.
void sendFile(ConnectionStream &s, int64_t announced, const std::string &bytes) {
    s.encode();
    // The announced length is sent as given and need not match the bytes that follow, which lets a
    // case send a file that is too short or too long.
    ASSERT_TRUE(s.route(announced));
    if (!bytes.empty()) {
        // xdr_opaque wants a pointer it could write through, hence the copy. It also pads to a
        // multiple of four, so ten bytes take twelve on the wire.
        std::vector<char> copy(bytes.begin(), bytes.end());
        ASSERT_TRUE(xdr_opaque(s.xdrs(), copy.data(), static_cast<u_int>(copy.size())));
    }
    ASSERT_TRUE(s.endofrecord(1));
}

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string spoolName(Daemon &d, int key, const char *suffix) {
    // The key is padded to six digits: key 42 with ".jcf" gives job000042.jcf in the spool
    // directory.
    return d.site.spool + string::format("/job%06d%s", key, suffix).c_str();
}

TEST(JobArrival, ABatchJobsFilesAreSpooledWholeOrTheJobIsNotKept) {
    Daemon &d = theDaemon();
    // The executable always has 300 bytes. Announced as 400 it ends 100 bytes early, and announced
    // as 200 it leaves 100 bytes over; in both cases the arrival must fail.
    const std::string executable(300, 'e');
    const std::string jcf(100, 'j');
    // A client of version 99 or lower sends no JCF flag (and so no file).
    struct Case {
        const char *what;
        int version;
        int64_t announced;
        std::string sent;
        std::string jcf;
        int done;
    } cases[] = {
        {"whole", 210, 300, executable, jcf, 1},
        {"from a client of version 99", 99, 300, executable, "", 1},
        {"an executable shorter than announced", 210, 400, executable, jcf, 0},
        {"an executable longer than announced", 210, 200, executable, jcf, 0},
        {"a job command file over MAX_JCF_SIZE", 210, 300, executable, std::string(4097, 'j'), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const int number = getJobid().number;
        ASSERT_GT(number, 0);
        LmJob *job = ownJob(number, 1);
        job->setExecutables(1);
        job->resmgrjobid();
        {
            Client client;
            client.header(34, c.version);
            Element *const element = job;
            ASSERT_TRUE(client.stream->route(element) && client.stream->endofrecord(1));
            ASSERT_EQ(client.readInt(), 1) << "accepted";
            sendFile(*client.stream, c.announced, c.sent);
            if (c.version > 99) {
                client.sendInt(1);
                sendFile(*client.stream, static_cast<int64_t>(c.jcf.size()), c.jcf);
            }
            EXPECT_EQ(client.readInt(), c.done);
            // Only a job that was taken goes on to the credentials, where 0 says that there are
            // none. After a failure the connection ends with the answer.
            if (c.done == 1) client.sendInt(0);
        }
        string id = job->id();
        ScheddJob *record = d.daemon->registry().findJob(id);
        EXPECT_EQ(record != nullptr, c.done == 1) << "kept";
        if (record) record->rel_jobRef("test");
        EXPECT_EQ(exists(spoolName(d, number, ".ickpt.0")), c.done == 1);
        EXPECT_EQ(exists(spoolName(d, number, ".jcf")), c.done == 1 && !c.jcf.empty());
        // Checked in every case: neither a finished nor a broken-off transfer may leave its
        // temporary file behind.
        EXPECT_FALSE(exists(spoolName(d, number, ".ickpt.0.tmp")));
        job->rel_ref("test");
    }
}

// Waits (bounded) until the job of number in the daemon's job queue is as
// check wants it: the credentials are written after the final answer.
bool waitUntilStored(Daemon &d, int number, const std::function<bool(Job &)> &check) {
    for (long waited = 0; waited < kWaitMs; waited += 5) {
        // Starts as false in each round, and only the job with this number sets it, so the other
        // jobs of the queue cannot cover up its state.
        bool as = false;
        d.daemon->jobQueue()->scan([&](Job *job) {
            if (job->number() == number) as = check(*job);
            // The scan hands each job over to the callback, which has to give it back itself.
            job->deallocate();
            return 0;
        });
        if (as) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// After the credentials the stored job holds its submitting credential
// beside the steps as the arrival left them: as first stored for a batch
// job, stamped with their start for an interactive one.
TEST(JobArrival, TheStoredJobTakesItsSubmittingCredentialBesideItsStepsAsLeft) {
    Daemon &d = theDaemon();
    for (bool interactive : {false, true}) {
        SCOPED_TRACE(interactive ? "interactive" : "batch");
        const int number = getJobid().number;
        ASSERT_GT(number, 0);
        LmJob *job = ownJob(number, 2);
        if (interactive)
            job->setKind(Job::INTERACTIVE);
        else
            job->setExecutables(1);
        job->resmgrjobid();
        const int64_t before = time(nullptr);
        {
            Client client;
            client.header(34);
            Element *const element = job;
            ASSERT_TRUE(client.stream->route(element) && client.stream->endofrecord(1));
            ASSERT_EQ(client.readInt(), 1) << "accepted";
            if (!interactive) {
                // Ten bytes of executable, then a 0 in place of the job command file, which says
                // that none follows.
                sendFile(*client.stream, 10, std::string(10, 'e'));
                client.sendInt(0);
            }
            ASSERT_EQ(client.readInt(), 1) << "done";
            client.sendInt(0);
        }
        EXPECT_TRUE(waitUntilStored(d, number, [&](Job &stored) {
            int steps = 0, stamped = 0;
            JobStep::Cursor at = nullptr;
            for (Step *s = stored.getFirstJobStep(at); s; s = stored.getNextJobStep(at), ++steps)
                stamped += s->startTime() >= before;
            // Both paths must store the credential and both steps. They differ in the stamps: 2 of
            // 2 steps for an interactive job, 0 of 2 for a batch job.
            return stored.submittingCredential() && steps == 2 &&
                   stamped == (interactive ? 2 : 0);
        }));
        job->rel_ref("test");
    }
}

TEST(JobArrival, DelegatedCredentialsThatCannotBeTakenPutTheJobOnUserHold) {
    Daemon &d = theDaemon();
    const int number = getJobid().number;
    ASSERT_GT(number, 0);
    LmJob *job = ownJob(number, 2);
    job->setExecutables(1);
    job->resmgrjobid();
    // The daemon is shared by the tests of this file and may still hold steps from earlier ones,
    // so the count is compared with its value before and not with zero.
    const int heldBefore = d.daemon->registry().stepCounts().held;
    {
        Client client;
        client.header(34);
        Element *const element = job;
        ASSERT_TRUE(client.stream->route(element) && client.stream->endofrecord(1));
        ASSERT_EQ(client.readInt(), 1);
        sendFile(*client.stream, 10, std::string(10, 'e'));
        client.sendInt(0);
        ASSERT_EQ(client.readInt(), 1);
        // Bytes are offered where the other clients send 0 for no credentials. The job has already
        // been answered as done, so the failure can no longer refuse it and shows up as a hold and
        // a mail.
        std::vector<char> offered(32, 'c');
        client.stream->encode();
        ASSERT_TRUE(client.stream->routeBytes(offered) && client.stream->endofrecord(1));
    }
    string id = job->id();
    ScheddJob *record = d.daemon->registry().findJob(id);
    ASSERT_NE(record, nullptr) << "the job is kept, held";
    JobStep::Cursor cursor = nullptr;
    for (Step *s = record->job()->getFirstJobStep(cursor); s;
         s = record->job()->getNextJobStep(cursor)) {
        EXPECT_NE(s->flags() & Step::USER_HOLD, 0) << s->id().c_str();
        EXPECT_EQ(s->stepVars().holdType, StepVars::USER_HOLD) << s->id().c_str();
    }
    record->rel_jobRef("test");
    // Both steps of the job went on hold, so the count rises by two.
    EXPECT_EQ(d.daemon->registry().stepCounts().held, heldBefore + 2) << "counted as held";
    std::ifstream mail(d.site.dir + "/mail.out");
    std::string text((std::istreambuf_iterator<char>(mail)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Error occured obtaining delegated DCE credentials for job " +
                        std::string(id.c_str())),
              std::string::npos)
        << text;
    job->rel_ref("test");
}

TEST(JobArrival, AJobRecordThatDoesNotDecodeIsNotAnsweredAndTheNextClientIsServed) {
    Daemon &d = theDaemon();
    struct Case {
        const char *what;
        bool truncate;
    } cases[] = {{"truncated", true}, {"garbled", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const int number = getJobid().number;
        LmJob *job = ownJob(number, 2);
        job->resmgrjobid();
        // The job is encoded into memory first, which gives the real bytes of a valid record to
        // damage.
        auto memory = NetRecordStream::overMemory();
        memory->encode();
        Element *const element = job;
        ASSERT_TRUE(memory->route(element) && memory->endofrecord(1));
        // The record without its record mark.
        std::vector<char> bytes(memory->buffer().begin() + 4, memory->buffer().end());
        // The truncated case keeps the first half of the bytes. The garbled one keeps the full
        // length and the first four bytes and overwrites everything after them, so decoding has to
        // fail on the content and not on a lack of data.
        if (c.truncate)
            bytes.resize(bytes.size() / 2);
        else
            for (size_t i = 4; i < bytes.size(); ++i) bytes[i] = 0x7f;
        LogCapture log(D::ALWAYS);
        {
            Client client;
            client.header(34);
            // Puts the bytes into the record as they are, without a length or padding. endofrecord
            // then frames them with a record mark of its own, which is why the old mark was cut
            // off.
            ASSERT_TRUE(XDR_PUTBYTES(client.stream->xdrs(), bytes.data(),
                                     static_cast<u_int>(bytes.size())));
            ASSERT_TRUE(client.stream->endofrecord(1));
            EXPECT_EQ(client.readInt(), INT32_MIN) << "no answer; the connection is closed";
        }
        EXPECT_TRUE(log.has("JOB_ARRIVED: Cannot receive job from submit process.\n"));
        string id = job->id();
        EXPECT_EQ(d.daemon->registry().findJob(id), nullptr);
        // The number is the direct successor, so the failed arrival has neither drawn one nor left
        // the daemon unable to answer.
        EXPECT_EQ(getJobid().number, number + 1) << "the next client is served";
        job->rel_ref("test");
    }
}

// A step of this host's job, registered, with its machines.
ScheddStep *registeredStep(int number, const char *machine) {
    Daemon &d = theDaemon();
    LmJob *job = ownJob(number, 1);
    JobStep::Cursor cursor = nullptr;
    Step *step = job->getFirstJobStep(cursor);
    // The job goes straight into the registry without an arrival, so nothing has been spooled for
    // it.
    EXPECT_EQ(d.daemon->registry().insertJob(job, 0), 0);
    // As a start order leaves it (an idle step has no machines).
    schedd_test::assignMachines(*step, {{machine, 0}});
    // The step is still used after this release, so it relies on the reference that the registry
    // holds on the job.
    job->rel_ref("test");
    // The record comes back with a reference counted for the caller, who ends with
    // rel_stepRef("test").
    return d.daemon->registry().findStep(step->id(), "test");
}

std::string executablePath(Daemon &d, ScheddStep *record) {
    // The path comes from the transaction itself, so a test writes the executable exactly where
    // the daemon will look for it.
    return SendExecutableInboundTransaction::executablePath(string(d.site.spool.c_str()),
                                                            record->step())
        .c_str();
}

// [int status] of a step-file request; the connection ends after it.
int askForStep(int number, const string &stepId, std::vector<char> *file = nullptr) {
    Client c;
    c.header(number);
    string id = stepId;
    EXPECT_TRUE(c.stream->route(id) && c.stream->endofrecord(1));
    int status = c.readInt();
    // The length and the bytes follow only a status of 1. INT32_MIN means that the daemon closed
    // the connection without a status, as it does for a step of another machine.
    if (status == 1 && file) {
        int64_t length = -1;
        c.stream->decode();
        EXPECT_TRUE(c.stream->skiprecord() && c.stream->route(length));
        // A negative length, such as the -1 left by a failed read, becomes 0, as the cast would
        // otherwise turn it into an enormous size.
        file->resize(static_cast<size_t>(length > 0 ? length : 0));
        EXPECT_TRUE(xdr_opaque(c.stream->xdrs(), file->data(), static_cast<u_int>(file->size())));
    }
    return status;
}

TEST(JobArrival, AStepsExecutableGoesOnlyToItsMachineAndOnlyWhenSpooled) {
    Daemon &d = theDaemon();
    const int number = getJobid().number;
    ScheddStep *here = registeredStep(number, Socket::localHostName().c_str());
    ASSERT_NE(here, nullptr);
    // The step belongs to this machine, so the request is answered, but with 0 because the spool
    // holds no file for it.
    EXPECT_EQ(askForStep(59, here->stepId()), 0) << "no executable spooled yet";

    const std::string path = executablePath(d, here);
    std::ofstream(path, std::ios::binary) << "#!/bin/sh\necho step\n";
    std::vector<char> file;
    EXPECT_EQ(askForStep(59, here->stepId(), &file), 1);
    EXPECT_EQ(std::string(file.begin(), file.end()), "#!/bin/sh\necho step\n");

    ScheddStep *elsewhere = registeredStep(getJobid().number, "other-machine.example");
    ASSERT_NE(elsewhere, nullptr);
    // The file is put in place for this step too, so that the missing answer below can only come
    // from the machine and not from a missing executable.
    std::ofstream(executablePath(d, elsewhere)) << "secret";
    EXPECT_EQ(askForStep(59, elsewhere->stepId()), INT32_MIN) << "nothing for another machine";
    EXPECT_EQ(askForStep(81, elsewhere->stepId()), INT32_MIN) << "no credential either";
    here->rel_stepRef("test");
    elsewhere->rel_stepRef("test");
}

// Each step's starter gets the executable its program task names, not the
// one of the step's position.
TEST(JobArrival, AStepGetsTheExecutableItsProgramTaskNames) {
    Daemon &d = theDaemon();
    const std::string host = Socket::localHostName().c_str();
    struct Case {
        const char *what;
        int executables;
        std::vector<int> indexes;  // of each step's program task
        bool master;               // the program task is a parallel step's master
    } cases[] = {
        {"two serial steps running the job's one executable", 1, {0, 0}, false},
        {"each step its own executable, in another order", 2, {1, 0}, false},
        {"the master task's executable", 2, {1}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const int number = getJobid().number;
        LmJob *job = ownJob(number, static_cast<int>(c.indexes.size()));
        job->setExecutables(c.executables);
        size_t i = 0;
        JobStep::Cursor cursor = nullptr;
        for (Step *step = job->getFirstJobStep(cursor); step;
             step = job->getNextJobStep(cursor), ++i) {
            auto *node = new Node;
            if (c.master) {
                // The worker comes first in the node and names executable 0. Taking simply the
                // first task would give exec-0, where the master's exec-1 is expected.
                auto *worker = new Task;  // runs what the master starts
                worker->executableIndex = 0;
                node->tasks.append(worker);
            }
            auto *task = new Task;
            task->type = c.master ? Task::MASTER : 0;
            // With the indexes {1, 0} the first step must get exec-1 and the second exec-0. With
            // {0, 0} the second step would find no file at all if its position counted.
            task->executableIndex = c.indexes[i];
            node->tasks.append(task);
            step->nodes().append(node);
        }
        ASSERT_EQ(d.daemon->registry().insertJob(job, 0), 0);
        // Each file holds its own index as text, so the content received tells which of them was
        // sent.
        for (int e = 0; e < c.executables; ++e)
            std::ofstream(spoolName(d, number, (".ickpt." + std::to_string(e)).c_str()))
                << "exec-" << e;
        i = 0;
        cursor = nullptr;
        for (Step *step = job->getFirstJobStep(cursor); step;
             step = job->getNextJobStep(cursor), ++i) {
            // As a start order leaves it (an idle step has no machines).
            schedd_test::assignMachines(*step, {{host.c_str(), 0}});
            std::vector<char> file;
            EXPECT_EQ(askForStep(59, step->id(), &file), 1) << step->id().c_str();
            EXPECT_EQ(std::string(file.begin(), file.end()),
                      "exec-" + std::to_string(c.indexes[i]));
        }
        // Removes the spool files and the job again, since the daemon and its spool directory
        // serve the later tests as well.
        d.daemon->clearSpoolDirectory(job, 1);
        d.daemon->registry().terminateJob(job, 0, false);
        job->rel_ref("test");
    }
}

TEST(JobArrival, AStepsCredentialGoesToItsMachine) {
    const int number = getJobid().number;
    ScheddStep *here = registeredStep(number, "localhost");
    ASSERT_NE(here, nullptr);
    Client c;
    c.header(81);
    string id = here->stepId();
    ASSERT_TRUE(c.stream->route(id) && c.stream->endofrecord(1));
    c.stream->decode();
    Element *received = nullptr;
    // This request is answered with the credential itself and without a status before it. Decoding
    // creates the object, and the holder takes charge of it so that a failing check does not leak
    // it.
    ASSERT_TRUE(c.stream->skiprecord() && Element::route_decode(*c.stream, received));
    ElementHolder holder(received);
    auto *credential = dynamic_cast<Credential *>(received);
    ASSERT_NE(credential, nullptr);
    EXPECT_EQ(credential->userName(), currentUser().c_str());
    here->rel_stepRef("test");
}

TEST(JobArrival, AReportThatTheCentralManagerDoesNotTakeIsTriedSixTimesThenReset) {
    Daemon &d = theDaemon();
    LmJob *job = ownJob(getJobid().number, 1);
    auto *record = new ScheddJob(job, *d.daemon);
    // A reference of the test's own, so that the record is still there for the release at the end,
    // whatever the report does with its reference.
    record->get_ref("test");
    LogCapture log(D::ALWAYS);
    auto *report = new JobArrivedOutboundTransaction(record);
    std::vector<int> answers;
    // reInit is called directly with the running number of the failure, so no connection has to
    // fail. 1 asks for another try; the sixth failure gives 0 and ends the attempts.
    for (int failure = 1; failure <= 6; ++failure) answers.push_back(report->reInit(failure));
    EXPECT_EQ(answers, (std::vector<int>{1, 1, 1, 1, 1, 0}));
    EXPECT_TRUE(log.has(string::format("JOB_NEW(virtual int JobArrivedOutboundTransaction::reInit("
                                       "int)): Job %s tried to send to central manager 6 times. "
                                       "Giving up.\n",
                                       job->id().c_str())
                            .c_str()));
    // Request 22 is sent as a consequence of giving up and travels on its own, so the test waits
    // for it.
    EXPECT_TRUE(d.cm.waitFor(22, 1)) << "the central manager's view is reset";
    delete report;
    record->rel_ref("test");
    job->rel_ref("test");
}

TEST(JobArrival, TheRecurringReservationIdTakesTheBindingId) {
    // The last "r" component decides. In "a.r.b.r.1" it stands at index 6, and the number after it
    // is replaced, which gives a.r.b.r.2. Without such a component, as in "c1.5.12", the position
    // is -1 and the old id is dropped for a bare "r." with the binding id.
    struct Case {
        const char *old;
        int binding;
        const char *expected;
        int loc;
    } cases[] = {{"c1.5.r.12", 40, "c1.5.r.40", 5},
                 {"c1.5.12", 40, "r.40", -1},
                 {"", 7, "r.7", -1},
                 {"r.3", 9, "r.9", 0},
                 {"a.r.b.r.1", 2, "a.r.b.r.2", 6}};
    for (const Case &c : cases) {
        // Neither a position nor the -1 for "not found", so a call that leaves loc unset is
        // noticed.
        int loc = -2;
        EXPECT_EQ(RecurringJobArrivedOutboundTransaction::newReservationId(string(c.old), c.binding,
                                                                           &loc),
                  c.expected)
            << c.old;
        EXPECT_EQ(loc, c.loc) << c.old;
    }
}

TEST(JobArrival, EveryStepOfARecurringJobTakesTheNewReservationId) {
    Daemon &d = theDaemon();
    struct Case {
        const char *old;
        const char *expected;
    } cases[] = {{"c1.5.r.12", "c1.5.r.40"}, {"c1.5.12", "r.40"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.old);
        LmJob *job = ownJob(getJobid().number, 3);
        JobStep::Cursor cursor = nullptr;
        // Only the first step is given the old id. The loop at the end then shows that the other
        // two take the new one as well, even though nothing was set on them here.
        job->getFirstJobStep(cursor)->setReservationId(c.old);
        auto *record = new ScheddJob(job, *d.daemon);
        record->get_ref("test");
        auto *report = new RecurringJobArrivedOutboundTransaction(record);
        report->get_ref("test");

        int fds[2] = {-1, -1};
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        // Plays the central manager on the other end: it skips the request and answers with the
        // binding id 40 and the acknowledgement in one record. It needs a thread of its own
        // because executeCommand below waits for that answer.
        std::thread manager([fd = fds[1]] {
            ConnectionStream s(std::make_unique<SocketTransport>(fd));
            uint32_t word = 0;
            int version = 0;
            int binding = 40, ack = 1;
            if (!Connection::readHeader(s, word, version)) return;
            s.skipRequest();
            s.encode();
            s.route(binding) && s.route(ack) && s.endofrecord(1);
        });
        ConnectionStream near(std::make_unique<SocketTransport>(fds[0]));
        EXPECT_EQ(report->executeCommand(&near), 1);
        manager.join();
        for (Step *s = job->getFirstJobStep(cursor); s; s = job->getNextJobStep(cursor))
            EXPECT_EQ(s->reservationId(), c.expected) << s->id().c_str();
        report->rel_ref("test");
        record->rel_ref("test");
        job->rel_ref("test");
    }
}

std::string fileText(const std::string &path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A client may name any job-queue key; the key names the spool files and
// the stored records, so a key that a job in the trees holds already,
// whose store may not even have happened yet, is refused.
TEST(JobArrival, AJobQueueKeyThatAnotherJobHoldsIsRefusedAndThatJobsFilesStay) {
    Daemon &d = theDaemon();
    const int key = getJobid().number;
    ASSERT_GT(key, 0);
    LmJob *first = ownJob(key, 1);
    ASSERT_EQ(d.daemon->registry().insertJob(first, 0), 0) << "arriving, not stored yet";
    const std::string executable = spoolName(d, key, ".ickpt.0");
    std::ofstream(executable) << "the first job's executable";

    LmJob *other = schedd_test::makeJob("otherhost", getJobid().number, {0});
    auto *owner = new Credential;
    EXPECT_EQ(owner->getCredentials(string(currentUser().c_str())), 0);
    other->credential(*owner);
    // The second job has another host and a number properly handed out, so the key is the only
    // thing it has in common with the first. It is set before the job is encoded, as this is how
    // it reaches the daemon.
    other->setJobQueueKey(key);
    other->setExecutables(1);
    other->resmgrjobid();
    {
        Client client;
        client.header(34);
        Element *const element = other;
        ASSERT_TRUE(client.stream->route(element) && client.stream->endofrecord(1));
        const int accepted = client.readInt();
        EXPECT_EQ(accepted, 0);
        // If the job is accepted after all, the client carries the exchange through to its end.
        // The checks below then show what a full arrival would have done to the first job's file.
        if (accepted == 1) {
            sendFile(*client.stream, 7, "another");
            client.sendInt(0);
            if (client.readInt() == 1) client.sendInt(0);
        }
    }
    EXPECT_EQ(fileText(executable), "the first job's executable");
    string otherId = other->id();
    ScheddJob *record = d.daemon->registry().findJob(otherId);
    EXPECT_EQ(record, nullptr) << "the second job is not kept";
    // Reached only when the check above has failed. The job is taken out again so that the tests
    // that follow do not trip over it.
    if (record) {
        d.daemon->registry().terminateJob(record->job(), 0, false);
        record->rel_jobRef("test");
    }
    string firstId = first->id();
    record = d.daemon->registry().findJob(firstId);
    EXPECT_NE(record, nullptr) << "the first job stays";
    if (record) record->rel_jobRef("test");
    d.daemon->registry().deleteJob(first);
    unlink(executable.c_str());
    other->rel_ref("test");
    first->rel_ref("test");
}

// Clients naming one key at once: one job is kept, with its own file.
TEST(JobArrival, OfClientsSubmittingUnderOneKeyAtOnceOneIsKeptWithItsOwnFile) {
    Daemon &d = theDaemon();
    const int key = getJobid().number;
    ASSERT_GT(key, 0);
    constexpr int kClients = 6;
    std::vector<LmJob *> jobs;
    for (int i = 0; i < kClients; ++i) {
        // The jobs share the key and differ in their host, racer0 to racer5. Each client also
        // sends a different text as its executable, so the spool file shows whose it is.
        LmJob *job = schedd_test::makeJob(("racer" + std::to_string(i)).c_str(), key, {0});
        auto *owner = new Credential;
        EXPECT_EQ(owner->getCredentials(string(currentUser().c_str())), 0);
        job->credential(*owner);
        job->setExecutables(1);
        job->resmgrjobid();
        jobs.push_back(job);
    }
    std::atomic<int> kept{0}, keptIndex{-1};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&, i] {
            Client client;
            client.header(34);
            Element *const element = jobs[static_cast<size_t>(i)];
            if (!client.stream->route(element) || !client.stream->endofrecord(1)) return;
            // Losing the race is an expected outcome, so a refused client just leaves; the checks
            // come after all the threads have been joined.
            if (client.readInt() != 1) return;
            sendFile(*client.stream, 6, "exec-" + std::to_string(i));
            client.sendInt(0);
            if (client.readInt() != 1) return;
            client.sendInt(0);
            ++kept;
            keptIndex = i;
        });
    for (std::thread &t : clients) t.join();
    EXPECT_EQ(kept.load(), 1);
    // Holds the winner's index, or -1 if there was none. With client 3 as the winner the file must
    // read exec-3, without a trace of the other five.
    if (keptIndex >= 0) {
        EXPECT_EQ(fileText(spoolName(d, key, ".ickpt.0")), "exec-" + std::to_string(keptIndex));
    }
    // Whatever host a client named, the job kept is this daemon's.
    for (LmJob *job : jobs) {
        string id = job->id();
        EXPECT_EQ(d.daemon->registry().findJob(id), nullptr) << id.c_str();
        job->rel_ref("test");
    }
    // The winner is found under this daemon's host name and the shared key, not under the racer
    // name that its client sent.
    string id = string::format("%s.%d", Socket::localHostName().c_str(), key);
    ScheddJob *record = d.daemon->registry().findJob(id);
    ASSERT_NE(record, nullptr);
    d.daemon->clearSpoolDirectory(record->job(), 1);
    d.daemon->registry().terminateJob(record->job(), 0, false);
    record->rel_jobRef("test");
}

// A job may list more executables than it has steps; every one of them is
// its spool file and goes with the job.
TEST(JobArrival, EveryExecutableOfAJobGoesWithItsSpoolFiles) {
    Daemon &d = theDaemon();
    struct Case {
        const char *what;
        std::string jcf;  // over MAX_JCF_SIZE fails the arrival
        bool kept;
    } cases[] = {
        {"the arrival fails after the executables", std::string(4097, 'j'), false},
        {"the job is kept, then its spool files are cleared", "small", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const int number = getJobid().number;
        ASSERT_GT(number, 0);
        LmJob *job = ownJob(number, 1);
        // Three executables for a single step, so cleaning up by the number of steps would leave
        // two files behind.
        job->setExecutables(3);
        job->resmgrjobid();
        {
            Client client;
            client.header(34);
            Element *const element = job;
            ASSERT_TRUE(client.stream->route(element) && client.stream->endofrecord(1));
            ASSERT_EQ(client.readInt(), 1);
            for (int i = 0; i < 3; ++i) sendFile(*client.stream, 4, "exec");
            client.sendInt(1);
            sendFile(*client.stream, static_cast<int64_t>(c.jcf.size()), c.jcf);
            EXPECT_EQ(client.readInt(), c.kept ? 1 : 0);
            if (c.kept) client.sendInt(0);
        }
        string id = job->id();
        ScheddJob *record = d.daemon->registry().findJob(id);
        EXPECT_EQ(record != nullptr, c.kept);
        if (record) {
            // The last of the three files, whose index lies beyond the only step. It has to exist
            // first, or its absence at the end would prove nothing.
            EXPECT_TRUE(exists(spoolName(d, number, ".ickpt.2")));
            d.daemon->clearSpoolDirectory(record->job(), 1);
            d.daemon->registry().terminateJob(record->job(), 0, false);
            record->rel_jobRef("test");
        }
        // Holds on both paths: after the failed arrival the daemon itself has cleaned up, after
        // the successful one clearSpoolDirectory has.
        for (const char *suffix : {".ickpt.0", ".ickpt.1", ".ickpt.2", ".jcf"})
            EXPECT_FALSE(exists(spoolName(d, number, suffix))) << suffix;
        job->rel_ref("test");
    }
}

// The client writes the steps' states too; a new job's steps are idle, so
// that no step is counted, ended or ordered about on the client's word.
TEST(JobArrival, AJobWhoseStepsAreNotIdleIsRefusedAndLeavesNothing) {
    Daemon &d = theDaemon();
    const int states[] = {Step::STATE_COMPLETED, Step::STATE_RUNNING, Step::STATE_REMOVED};
    for (int state : states) {
        SCOPED_TRACE(Step::stateName(state));
        const int number = getJobid().number;
        ASSERT_GT(number, 0);
        // The first step is idle and only the second has the state in question, so one such step
        // is enough for the refusal, even when it is not the first one.
        LmJob *job = schedd_test::makeJob(Socket::localHostName().c_str(), number,
                                          {Step::STATE_IDLE, state});
        auto *owner = new Credential;
        EXPECT_EQ(owner->getCredentials(string(currentUser().c_str())), 0);
        job->credential(*owner);
        job->setExecutables(1);
        job->resmgrjobid();
        // A copy of the counts before the arrival. Other jobs may be in the daemon, so the test
        // looks for a change and not for zero.
        const StepCounts before = d.daemon->registry().stepCounts();
        {
            Client client;
            client.header(34);
            Element *const element = job;
            ASSERT_TRUE(client.stream->route(element) && client.stream->endofrecord(1));
            const int accepted = client.readInt();
            EXPECT_EQ(accepted, 0);
            // If the job gets in, its arrival is completed, so that the checks on counts and spool
            // files see the full effect.
            if (accepted == 1) {
                sendFile(*client.stream, 4, "exec");
                client.sendInt(0);
                if (client.readInt() == 1) client.sendInt(0);
            }
        }
        string id = job->id();
        ScheddJob *record = d.daemon->registry().findJob(id);
        EXPECT_EQ(record, nullptr);
        if (record) {
            d.daemon->clearSpoolDirectory(record->job(), 1);
            d.daemon->registry().terminateJob(record->job(), 0, false);
            record->rel_jobRef("test");
        }
        const StepCounts after = d.daemon->registry().stepCounts();
        EXPECT_EQ(after.completed, before.completed);
        EXPECT_EQ(after.running, before.running);
        EXPECT_EQ(after.removed, before.removed);
        EXPECT_FALSE(exists(spoolName(d, number, ".ickpt.0")));
        job->rel_ref("test");
    }
}

}  // namespace

namespace {
// A job that brings a number this daemon never handed out, or one a job
// has already used, is refused before anything is stored.
TEST(JobArrival, OnlyANumberHandedOutAndNotUsedYetIsTaken) {
    Daemon &d = theDaemon();
    const int handedOut = getJobid().number;
    ASSERT_GT(handedOut, 0);
    const std::string thisHost = Socket::localHostName().c_str();
    struct Case {
        const char *what;
        std::string host;
        int number;
        int answer;
    } cases[] = {
        {"a number not handed out yet", thisHost, handedOut + 1000, 0},
        {"the number handed out", thisHost, handedOut, 1},
        {"the same number again, under another host", "otherhost", handedOut, 0},
    };
    // The cases depend on their order: the third is refused only because the second has used the
    // number up.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LmJob *job = schedd_test::makeJob(c.host.c_str(), c.number, {0});
        auto *owner = new Credential;
        EXPECT_EQ(owner->getCredentials(string(currentUser().c_str())), 0);
        job->credential(*owner);
        // An interactive job sends no files, so the accepted case needs only its two answers and
        // the 0 for the credentials.
        job->setKind(Job::INTERACTIVE);
        job->resmgrjobid();
        {
            Client client;
            client.header(34);
            Element *const element = job;
            ASSERT_TRUE(client.stream->route(element) && client.stream->endofrecord(1));
            EXPECT_EQ(client.readInt(), c.answer);
            if (c.answer == 1) {
                EXPECT_EQ(client.readInt(), 1);
                client.sendInt(0);
            }
        }
        string id = job->id();
        ScheddJob *record = d.daemon->registry().findJob(id);
        EXPECT_EQ(record != nullptr, c.answer == 1);
        if (record) {
            // The accepted job is gone from the registry before the next case runs, so the refusal
            // there comes from the used number and not from a job still present.
            d.daemon->registry().terminateJob(record->job(), 0, false);
            record->rel_jobRef("test");
        }
        job->rel_ref("test");
    }
}

TEST(JobNumberLedgerTest, ANumberGoesOnceAndOnlyToItsUser) {
    JobNumberLedger ledger;
    // The cases below run in order against this one ledger. User 1001 is turned away from number
    // 10 without using it up, as user 1000 can still take it afterwards, but only once.
    ledger.handedOut(10, 1000);
    ledger.handedOut(11, JobNumberLedger::kAnyUser);
    struct Case {
        int number;
        uid_t uid;
        bool taken;
    } cases[] = {
        {10, 1001, false},  // another user's
        {10, 1000, true},  {10, 1000, false},  // once
        {11, 1001, true},                      // an unproved requester's: any user
        {12, 1000, false},                     // never handed out
    };
    for (const Case &c : cases)
        EXPECT_EQ(ledger.take(c.number, c.uid), c.taken) << c.number << " for " << c.uid;
    // Beyond the bound the oldest number not used is forgotten.
    for (int n = 100; n < 100 + static_cast<int>(JobNumberLedger::kMaxOutstanding) + 1; ++n)
        ledger.handedOut(n, 1000);
    // The loop hands out one number more than the ledger keeps. 10 and 11 have been taken by then,
    // so 100 is the oldest one open and has to make room, while 101 is still there.
    EXPECT_FALSE(ledger.take(100, 1000));
    EXPECT_TRUE(ledger.take(101, 1000));
}
}  // namespace
