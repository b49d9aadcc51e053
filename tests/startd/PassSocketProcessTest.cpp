// Connections passed by the real execution daemon to the starter of a real
// step of a job user: each of the three requests reaches the starter's
// passed-connection socket with its command word and the requester's
// connection (SCM_RIGHTS), after which the requester talks to whoever
// holds it; zqspawn.stdio and zqspawn run the spawn exchange over it. A
// requester that is not a process of the step (root, a task of another
// user's step) and an unknown step are answered -8 with nothing passed;
// an unreachable starter closes the connection; the daemon goes on.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/net/Socket.h"
#include "runtime/net/StarterSockets.h"
#include "runtime/security/test/SecurityTestUsers.h"
#include "runtime/store/StatusFile.h"
#include "testing/JobStartStandin.h"
#include "testing/StartdSite.h"
#include "testing/StatusSinkStandin.h"

namespace {
constexpr long kWaitMs = 30000;

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool waitUntil(const std::function<bool()> &done) {
    for (long waited = 0; waited < kWaitMs; waited += 20) {
        if (done()) return true;
        usleep(20000);
    }
    return done();
}

// One XDR record holding the int v, as it travels.
std::string intRecord(int v) {
    uint32_t words[2] = {htonl(0x80000004u), htonl(static_cast<uint32_t>(v))};
    return std::string(reinterpret_cast<const char *>(words), sizeof words);
}

bool readAll(int fd, char *buf, size_t n) {
    while (n > 0) {
        ssize_t got = read(fd, buf, n);
        if (got <= 0) return false;
        buf += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// The body of the next record (one fragment).
std::string readRecord(int fd) {
    uint32_t marker = 0;
    if (!readAll(fd, reinterpret_cast<char *>(&marker), 4)) return {};
    std::string body(ntohl(marker) & 0x7fffffffu, '\0');
    if (!readAll(fd, body.data(), body.size())) return {};
    return body;
}

// Stands where a parallel starter listens for passed connections: takes
// the command word and the descriptor as the daemon sends them, answers a
// spawn (167) as a starter that does not run the master task, and writes
// one line naming what it received on the passed connection.
class PassedSocketListener {
  public:
    explicit PassedSocketListener(const std::string &path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        unlink(path.c_str());
        listening_ = bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
                     listen(fd_, 8) == 0;
        if (listening_) thread_ = std::thread([this] { run(); });
    }
    ~PassedSocketListener() {
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        close(fd_);
        unlink(path_.c_str());
    }
    bool listening() const { return listening_; }
    std::vector<int> words() {
        std::lock_guard<std::mutex> hold(lock_);
        return words_;
    }

  private:
    void run() {
        for (int c; (c = accept(fd_, nullptr, nullptr)) >= 0; close(c)) {
            int word = 0;
            if (!readAll(c, reinterpret_cast<char *>(&word), sizeof word)) continue;
            char data[32];
            memset(data, 'a', sizeof data);
            iovec part{data, sizeof data};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
            msghdr m{};
            m.msg_iov = &part;
            m.msg_iovlen = 1;
            m.msg_control = control;
            m.msg_controllen = sizeof control;
            const ssize_t got = recvmsg(c, &m, 0);
            cmsghdr *h = got == 2 ? CMSG_FIRSTHDR(&m) : nullptr;
            if (!h || h->cmsg_type != SCM_RIGHTS || data[0] != 0 || data[1] != 0) continue;
            int passed = -1;
            memcpy(&passed, CMSG_DATA(h), sizeof passed);
            {
                std::lock_guard<std::mutex> hold(lock_);
                words_.push_back(word);
            }
            std::string line = "word=" + std::to_string(word) + "\n";
            if (word == 167) {
                const std::string opening = intRecord(0);
                write(passed, opening.data(), opening.size());
                const std::string order = readRecord(passed);
                uint32_t n = 0, io = 0;
                if (order.size() < 8) {
                    write(passed, line.data(), line.size());
                    close(passed);
                    continue;
                }
                memcpy(&n, order.data(), 4);
                n = std::min<uint32_t>(ntohl(n), static_cast<uint32_t>(order.size() - 4));
                const size_t padded = (n + 3) / 4 * 4;
                if (order.size() >= 4 + padded + 4) memcpy(&io, order.data() + 4 + padded, 4);
                const std::string started = intRecord(0);
                write(passed, started.data(), started.size());
                line = "ran [" + order.substr(4, n) + "] io=" + std::to_string(ntohl(io)) + "\n";
            }
            write(passed, line.data(), line.size());
            close(passed);
        }
    }

    std::string path_;
    int fd_ = -1;
    bool listening_ = false;
    std::thread thread_;
    std::mutex lock_;
    std::vector<int> words_;
};

class PassSocketProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!users.made) GTEST_SKIP() << users.why;
        ASSERT_TRUE(site.ready());
        ASSERT_EQ(mkdir(bin().c_str(), 0755), 0);
        ASSERT_EQ(symlink(TARV_STARTER, (bin() + "/Tarv_starter").c_str()), 0);
        ASSERT_EQ(symlink(ZQCHECKPRIV, (bin() + "/zqcheckpriv").c_str()), 0);
        for (const char *program : {PASS_REQUEST, ZQSPAWN_STDIO, ZQSPAWN})
            std::filesystem::copy_file(program, bin() + "/" +
                                                    std::filesystem::path(program).filename().string());
        chmod(site.dir().c_str(), 0755);
        chmod(site.execute().c_str(), 01777);
        site.useStarter(bin() + "/Tarv_starter");
        sink = std::make_unique<standin::StatusSink>(site.scheddPort(), events());
        ASSERT_TRUE(sink->listening());
        site.configure("STARTER_LOG = " + site.dir() + "/StarterLog\nSTARTER_DEBUG = D_ALWAYS\n");
        site.write("Tarv_admin", host + ": type = machine\n    prestarted_starters = 0\n" +
                                     "localhost: type = machine\n127.0.0.1: type = machine\n");
        daemon = site.start(TARV_STARTD);
        ASSERT_TRUE(standin::waitForLines(site.log(), "Listening on stream port", 1, kWaitMs))
            << all();
    }
    void TearDown() override {
        for (const std::string &user : started) {
            touch(user, "end");
            standin::waitForLines(events(), "COMPLETED", static_cast<int>(started.size()),
                                  kWaitMs);
        }
        if (daemon) daemon->signal(SIGTERM);
        if (daemon) daemon->exitCode(kWaitMs);
    }

    std::string bin() const { return site.dir() + "/bin"; }
    std::string events() const { return site.dir() + "/schedd-events"; }
    std::string home(const std::string &user) const { return site.dir() + "/home-" + user; }
    std::string all() const {
        return "--- log\n" + readFile(site.log()) + "--- starter\n" +
               readFile(site.dir() + "/StarterLog");
    }

    // A running step of user whose script is these lines, run in its home.
    std::string startStep(int job, const std::string &user, const std::string &lines) {
        passwd *pw = getpwnam(user.c_str());
        EXPECT_NE(pw, nullptr);
        if (!pw) return {};
        mkdir(home(user).c_str(), 0755);
        EXPECT_EQ(chown(home(user).c_str(), pw->pw_uid, pw->pw_gid), 0);
        const std::string script = home(user) + "/step.sh";
        std::ofstream(script) << "#!/bin/sh\ncd " << home(user) << "\n" << lines;
        EXPECT_EQ(chmod(script.c_str(), 0755), 0);
        EXPECT_EQ(chown(script.c_str(), pw->pw_uid, pw->pw_gid), 0);
        standin::StartOrder order;
        order.jobNumber = job;
        order.machine = host;
        order.user = user;
        order.iwd = home(user);
        order.executable = script;
        order.checkpointable = true;
        EXPECT_EQ(standin::sendJobStart(site.streamPort(), order), 1) << all();
        const std::string id = standin::stepIdOf(order);
        started.push_back(user);
        EXPECT_TRUE(standin::waitForLines(events(), "63 " + id + " RUNNING", 1, kWaitMs)) << all();
        return id;
    }

    int starterOf(const std::string &id) const {
        int pid = 0;
        waitUntil([&] {
            StatusFile file(string(site.execute().c_str()), string(id.c_str()));
            return file.restoreInt(6, pid) == 0 && pid > 1;
        });
        return pid;
    }

    std::string passedPath(int starter) const {
        return StarterSockets::passedSocketPath(string(site.comm().c_str()), starter).c_str();
    }

    // The request sent by this test process (root, in no step): what came back.
    std::string request(int code, const std::string &stepId) {
        int out[2];
        if (pipe(out) != 0) return "pipe";
        const pid_t child = fork();
        if (child == 0) {
            dup2(out[1], 1);
            execl(PASS_REQUEST, "pass_request", std::to_string(site.streamPort()).c_str(),
                  std::to_string(code).c_str(), stepId.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(out[1]);
        std::string got;
        char buf[256];
        for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) got.append(buf, n);
        close(out[0]);
        waitpid(child, nullptr, 0);
        return got;
    }

    std::string touch(const std::string &user, const std::string &name) {
        const std::string path = home(user) + "/" + name;
        std::ofstream(path) << "";
        return path;
    }

    TestUsers &users = TestUsers::get();
    standin::StartdSite site{"startd-passed"};
    const std::string host = Socket::localHostName().c_str();
    std::unique_ptr<standin::StatusSink> sink;
    std::unique_ptr<standin::SiteProgram> daemon;
    std::vector<std::string> started;
};

// A task of the step sends each request; each reaches the starter's socket
// with its own command word, and the task reads the starter's bytes on the
// same connection (for 76 behind the daemon's int 1). The spawners run the
// spawn exchange: the command and the forwarding flag reach the starter,
// and what the starter writes is copied to the spawner's output.
TEST_F(PassSocketProcess, EachRequestOfATaskReachesItsStarterWithItsCommandWord) {
    const std::string b = bin();
    const std::string id = startStep(
        1, users.first,
        "while [ ! -e go ]; do sleep 0.05; done\n"
        "for code in 76 130 167; do " + b + "/pass_request $TARV_STARTD_PORT $code $TARV_STEP_ID "
        "> out.$code; done\n" +
        b + "/zqspawn.stdio -qfirst localhost -l someone -n echo hi > out.stdio\n" +
        b + "/zqspawn localhost echo quiet -l x > out.quiet\n"
        "touch done\nwhile [ ! -e end ]; do sleep 0.05; done\n");
    const int starter = starterOf(id);
    ASSERT_GT(starter, 1) << all();
    PassedSocketListener listener(passedPath(starter));
    ASSERT_TRUE(listener.listening());
    touch(users.first, "go");
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(home(users.first) + "/done"); }))
        << all();

    struct Case {
        const char *file;
        std::string expected;
    } cases[] = {
        {"out.76", intRecord(1) + "word=76\n"},
        {"out.130", "word=130\n"},
        // The raw request: the starter's opening word, then its answer.
        {"out.167", intRecord(0) + "word=167\n"},
        {"out.stdio", "ran [echo hi ] io=1\n"},
        {"out.quiet", "ran [echo quiet -l x ] io=0\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(readFile(home(users.first) + "/" + c.file), c.expected) << c.file << "\n" << all();
    EXPECT_EQ(listener.words(), (std::vector<int>{76, 130, 167, 167, 167})) << all();
    EXPECT_EQ(standin::countLines(site.log(), "PASS_SOCKET: received SPAWN_MPICH_TASK for job step " + id), 3)
        << all();
}

// Nothing is passed for a requester that is not a process of the step (this
// test process, or a task of another user's step) nor for a step that is
// not here: the daemon answers -8 (76 behind its int 1). A starter that
// cannot be reached leaves the requester with its connection closed. The
// daemon serves the next request after each.
TEST_F(PassSocketProcess, ARequesterOutsideTheStepOrAnUnknownStepGetsNothingPassed) {
    const std::string b = bin();
    const std::string id = startStep(
        1, users.first,
        "while [ ! -e go ]; do sleep 0.05; done\n" + b +
            "/pass_request $TARV_STARTD_PORT 130 $TARV_STEP_ID > out.unreachable\n"
            "touch done\nwhile [ ! -e end ]; do sleep 0.05; done\n");
    const std::string other = startStep(
        2, users.second,
        "while [ ! -e go ]; do sleep 0.05; done\n"
        "for code in 76 130 167; do " + b + "/pass_request $TARV_STARTD_PORT $code $(cat target) "
        "> out.$code; done\n"
        "touch done\nwhile [ ! -e end ]; do sleep 0.05; done\n");
    const int starter = starterOf(id);
    ASSERT_GT(starter, 1) << all();

    // No starter listens yet: the task's connection is closed unanswered.
    touch(users.first, "go");
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(home(users.first) + "/done"); }))
        << all();
    EXPECT_EQ(readFile(home(users.first) + "/out.unreachable"), "") << all();
    EXPECT_TRUE(standin::waitForLines(site.log(), "PASS_OPEN_SOCKET: Job " + id + " Cannot contact starter.", 1, kWaitMs)) << all();

    PassedSocketListener listener(passedPath(starter));
    ASSERT_TRUE(listener.listening());
    std::ofstream(home(users.second) + "/target") << id;
    touch(users.second, "go");
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(home(users.second) + "/done"); }))
        << all();
    struct Case {
        const char *name;
        std::function<std::string()> send;
        std::string expected;
    } cases[] = {
        {"another user's task, 76", [&] { return readFile(home(users.second) + "/out.76"); },
         intRecord(1) + intRecord(-8)},
        {"another user's task, 130", [&] { return readFile(home(users.second) + "/out.130"); },
         intRecord(-8)},
        {"another user's task, 167", [&] { return readFile(home(users.second) + "/out.167"); },
         intRecord(-8)},
        {"root outside the step, 76", [&] { return request(76, id); }, intRecord(1) + intRecord(-8)},
        {"root outside the step, 167", [&] { return request(167, id); }, intRecord(-8)},
        {"unknown step, 76", [&] { return request(76, "nohost.9.0"); }, intRecord(1) + intRecord(-8)},
        {"unknown step, 130", [&] { return request(130, "nohost.9.0"); }, intRecord(-8)},
        {"malformed step id, 167", [&] { return request(167, "../x"); }, intRecord(-8)},
    };
    for (const Case &c : cases) EXPECT_EQ(c.send(), c.expected) << c.name << "\n" << all();
    EXPECT_TRUE(listener.words().empty()) << all();
    EXPECT_GE(standin::countLines(site.log(), "PASS_OPEN_SOCKET: Job " + id + ": the requester is refused"), 5) << all();
    (void)other;
}
}  // namespace
