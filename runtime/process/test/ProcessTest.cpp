// Child processes: real fork and exec, reaped by the process manager.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/process/Process.h"
#include "runtime/security/EffectiveUser.h"
#include "runtime/sync/Semaphore.h"

namespace {
class Recorded : public Process {
  public:
    std::atomic<int> terminatedCalls{0};
    std::atomic<int> statusSeen{-1};
    rusage usageSeen{};

  protected:
    void terminated() override {
        statusSeen = waitStatus();
        usageSeen = usage();
        ++terminatedCalls;
    }
};

string readAll(int fd) {
    string out;
    char buf[256];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out += string(buf, static_cast<int>(n));
    }
    return out;
}

TEST(Process, TheExitHandlerAndTheEventGetTheWaitStatus) {
    struct Case {
        const char *script;
        bool exited;
        int code;
    } cases[] = {
        {"exit 0", true, 0},
        {"exit 7", true, 7},
        {"kill -TERM $$", false, SIGTERM},
    };
    for (const Case &c : cases) {
        Recorded p;
        Event ended;
        int pid = p.spawnl(&ended, "/bin/sh", "sh", "-c", c.script, nullptr);
        ASSERT_GT(pid, 0) << c.script;
        int status = 0;
        ASSERT_TRUE(ended.timedWait(20000, &status)) << c.script;
        EXPECT_EQ(p.terminatedCalls.load(), 1);
        EXPECT_EQ(p.statusSeen.load(), status);
        EXPECT_EQ(p.waitStatus(), status);
        if (c.exited) {
            ASSERT_TRUE(WIFEXITED(status)) << c.script;
            EXPECT_EQ(WEXITSTATUS(status), c.code);
        } else {
            ASSERT_TRUE(WIFSIGNALED(status)) << c.script;
            EXPECT_EQ(WTERMSIG(status), c.code);
        }
        EXPECT_EQ(p.kill(SIGTERM), -ESRCH);  // reaped: nothing left to signal
    }
}

// The exit handler already has what the child used, the descendants it
// reaped included (the loop runs in a subshell).
TEST(Process, TheExitHandlerGetsTheChildsUsage) {
    Recorded p;
    Event ended;
    int pid = p.spawnl(&ended, "/bin/sh", "sh", "-c",
                       "(i=0; while [ $i -lt 300000 ]; do i=$((i+1)); done); exit 0", nullptr);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(ended.timedWait(60000, nullptr));
    const struct rusage &u = p.usageSeen;
    long long micros = (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000LL + u.ru_utime.tv_usec +
                       u.ru_stime.tv_usec;
    EXPECT_GT(micros, 0);
    EXPECT_GT(u.ru_maxrss, 0);
    EXPECT_EQ(p.usage().ru_maxrss, u.ru_maxrss);
}

TEST(Process, AProgramThatCannotRunIsAFailureOfTheSpawn) {
    const int children = ProcessMgr::instance().childCount();
    Recorded p;
    int rc = p.spawnl(nullptr, "/nonexistent/program", "program", nullptr);
    EXPECT_EQ(rc, -ENOENT);
    EXPECT_TRUE(p.reaped());
    EXPECT_EQ(p.terminatedCalls.load(), 0);
    // Nothing is left of it in the table of children.
    EXPECT_EQ(ProcessMgr::instance().childCount(), children);
}

class WithInitialize : public Process {
  public:
    explicit WithInitialize(int answer) : answer_(answer) {}

  protected:
    // Runs in the child: its effect is seen by the program.
    int initialize() override {
        setenv("FRAME_CHILD_INIT", "yes", 1);
        return answer_;
    }

  private:
    int answer_;
};

TEST(Process, TheInitializeHookRunsInTheChildBeforeTheProgram) {
    WithInitialize ok(0);
    ASSERT_GT(ok.open(nullptr, "/bin/sh", {"sh", "-c", "echo $FRAME_CHILD_INIT"}), 0);
    ok.closePipe(0);
    EXPECT_EQ(readAll(ok.stdoutFd()), "yes\n");
    ASSERT_TRUE(ok.waitForExit(20000));
    EXPECT_EQ(getenv("FRAME_CHILD_INIT"), nullptr);  // not in the parent

    WithInitialize refusing(1);
    EXPECT_EQ(refusing.spawnl(nullptr, "/bin/true", "true", nullptr), -ECANCELED);
}

TEST(Process, PipesEnvironmentAndIds) {
    Process cat;
    ASSERT_GT(cat.open(nullptr, "/bin/cat", {"cat"}), 0);
    ASSERT_EQ(write(cat.stdinFd(), "through the pipe", 16), 16);
    cat.closePipe(0);
    EXPECT_EQ(readAll(cat.stdoutFd()), "through the pipe");
    ASSERT_TRUE(cat.waitForExit(20000));

    char path[] = "/tmp/frame-proc-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    Process env;
    env.setStdFds(-1, fd, -1);
    Event ended;
    ASSERT_GT(env.spawnve(&ended, "/bin/sh",
                          {"sh", "-c", "echo $ONLY; id -u; id -g; ps -o pgid= -p $$ | tr -d ' '"},
                          {"ONLY=this", "PATH=/bin:/usr/bin"}),
              0);
    ASSERT_TRUE(ended.timedWait(20000, nullptr));
    close(fd);
    std::ifstream in(path);
    std::string only, uid, gid, pgid;
    std::getline(in, only);
    std::getline(in, uid);
    std::getline(in, gid);
    std::getline(in, pgid);
    EXPECT_EQ(only, "this");
    EXPECT_EQ(uid, std::to_string(geteuid()));
    // The child leads its own process group.
    EXPECT_EQ(pgid, std::to_string(env.pid()));
    unlink(path);

    if (geteuid() != 0) GTEST_SKIP() << "ids can be changed only as root";
    Process nobody;
    nobody.setIds(65534, 65534);
    ASSERT_GT(nobody.open(nullptr, "/bin/sh", {"sh", "-c", "id -u; id -g; id -G"}), 0);
    nobody.closePipe(0);
    EXPECT_EQ(readAll(nobody.stdoutFd()), "65534\n65534\n65534\n");
    ASSERT_TRUE(nobody.waitForExit(20000));
}

TEST(Process, KillReachesTheWholeProcessGroup) {
    Recorded p;
    Event ended;
    // The shell's child sleeps too: a signal to the shell alone would
    // leave it running with the pipe open.
    ASSERT_GT(p.open(&ended, "/bin/sh", {"sh", "-c", "sleep 60 & wait"}), 0);
    EXPECT_EQ(p.kill(SIGKILL), 0);
    int status = 0;
    ASSERT_TRUE(ended.timedWait(20000, &status));
    EXPECT_TRUE(WIFSIGNALED(status));
    p.closePipe(0);
    EXPECT_EQ(readAll(p.stdoutFd()), "");  // every writer of the pipe is gone
}
// What a forked child gets, a direct spawn gives as well: its own process
// group, the default signal state (a disposition or a mask of the parent's
// does not reach it), the standard descriptors, no other descriptor of the
// parent's, the environment; a program that cannot run is a failure of the
// spawn with nothing left in the table of children.
TEST(Process, ADirectSpawnGivesTheChildWhatAForkGives) {
    int stray = open("/dev/null", O_RDONLY);  // not close-on-exec
    ASSERT_GE(stray, 3);
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGUSR1, &ignore, &before), 0);
    sigset_t usr2, mask;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr2, &mask), 0);
    const std::string script =
        "echo $ONLY; ps -o pgid= -p $$ | tr -d ' '; "
        "grep -E '^(SigBlk|SigIgn)' /proc/self/status | tr -d '\\t'; "
        "test -e /proc/self/fd/" + std::to_string(stray) + " && echo open || echo closed";
    for (bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "direct" : "fork");
        Process p;
        if (direct) p.setDirectSpawn(false);
        char path[] = "/tmp/frame-proc-XXXXXX";
        int out = mkstemp(path);
        ASSERT_GE(out, 0);
        p.setStdFds(-1, out, -1);
        Event ended;
        ASSERT_GT(p.spawnve(&ended, "/bin/sh", {"sh", "-c", script.c_str()},
                            {"ONLY=this", "PATH=/bin:/usr/bin"}),
                  0);
        ASSERT_TRUE(ended.timedWait(20000, nullptr));
        close(out);
        std::ifstream in(path);
        std::string only, pgid, blocked, ignored, strayState;
        std::getline(in, only);
        std::getline(in, pgid);
        std::getline(in, blocked);
        std::getline(in, ignored);
        std::getline(in, strayState);
        unlink(path);
        EXPECT_EQ(only, "this");
        EXPECT_EQ(pgid, std::to_string(p.pid()));
        EXPECT_EQ(blocked, "SigBlk:0000000000000000");
        // The C library's own two signals (32 and 33) may come ignored:
        // its programs set them up themselves.
        ASSERT_EQ(ignored.rfind("SigIgn:", 0), 0u) << ignored;
        EXPECT_EQ(std::stoull(ignored.substr(7), nullptr, 16) & ~0x180000000ULL, 0u) << ignored;
        EXPECT_EQ(strayState, "closed");

        const int children = ProcessMgr::instance().childCount();
        Process missing;
        if (direct) missing.setDirectSpawn(false);
        EXPECT_EQ(missing.spawnl(nullptr, "/nonexistent/program", "program", nullptr), -ENOENT);
        EXPECT_EQ(ProcessMgr::instance().childCount(), children);
    }
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    sigaction(SIGUSR1, &before, nullptr);
    close(stray);
    Process withIds;
    withIds.setDirectSpawn(false);
    withIds.setIds(65534, 65534);
    EXPECT_EQ(withIds.spawnl(nullptr, "/bin/true", "true", nullptr), -EINVAL);
}

// Direct spawns made at once from several threads, each over and over:
// every child runs its own program with its own arguments and standard
// descriptors, and a program that cannot run fails only its own spawn.
// A descriptor given at its own number reaches the child although it is
// close-on-exec in the parent.
TEST(Process, DirectSpawnsFromManyThreadsAtOnceEachRunTheirOwnChild) {
    constexpr int kThreads = 6, kRounds = 4;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &wrong] {
            for (int round = 0; round < kRounds; ++round) {
                const std::string word = std::to_string(t) + "." + std::to_string(round);
                Process p;
                p.setDirectSpawn(false);
                if (p.open(nullptr, "/bin/echo", {"echo", word.c_str()}) <= 0) {
                    ++wrong;
                    continue;
                }
                p.closePipe(0);
                if (readAll(p.stdoutFd()) != (word + "\n").c_str()) ++wrong;
                if (!p.waitForExit(20000) || p.waitStatus() != 0) ++wrong;
                Process missing;
                missing.setDirectSpawn(false);
                if (missing.spawnl(nullptr, "/nonexistent/program", "program", nullptr) != -ENOENT)
                    ++wrong;
            }
        });
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);

    int saved = dup(0);
    ASSERT_GE(saved, 0);
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    ASSERT_EQ(dup3(pipeFds[0], 0, O_CLOEXEC), 0);
    ASSERT_EQ(write(pipeFds[1], "at its number", 13), 13);
    close(pipeFds[1]);
    Process cat;
    cat.setDirectSpawn(false);
    char path[] = "/tmp/frame-proc-XXXXXX";
    int out = mkstemp(path);
    ASSERT_GE(out, 0);
    cat.setStdFds(0, out, -1);
    Event ended;
    const int pid = cat.spawnl(&ended, "/bin/cat", "cat", nullptr);
    dup2(saved, 0);
    close(saved);
    close(pipeFds[0]);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(ended.timedWait(20000, nullptr));
    close(out);
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    unlink(path);
    EXPECT_EQ(text, "at its number");
}

// A direct spawn resetting the ids gives the child the real ids, though
// the spawning thread has switched its effective id (a daemon started as
// root makes its root helpers from any thread); without the reset the
// child keeps the thread's identity.
TEST(Process, ResetIdsGiveTheChildTheRealIdsWhateverTheThreadSwitchedTo) {
    if (getuid() != 0) GTEST_SKIP() << "needs root as the real user";
    for (bool reset : {true, false}) {
        std::string seen;
        std::thread([&] {
            EffectiveUser::Scope nobody(65534);
            ASSERT_TRUE(nobody.ok());
            Process p;
            p.setDirectSpawn(reset);
            // Not through a shell, which would take the real id itself.
            ASSERT_GT(p.open(nullptr, "/usr/bin/id", {"id", "-u"}), 0);
            p.closePipe(0);
            seen = readAll(p.stdoutFd()).c_str();
            ASSERT_TRUE(p.waitForExit(20000));
        }).join();
        EXPECT_EQ(seen, reset ? "0\n" : "65534\n");
    }
}

// The manager reaps its own children among many still running, and leaves
// a child made elsewhere (which ended first) to its maker.
TEST(Process, ChildrenAreReapedAmongOthersRunningAndOnesMadeElsewhere) {
    pid_t elsewhere = fork();
    ASSERT_GE(elsewhere, 0);
    if (elsewhere == 0) _exit(3);
    std::vector<std::unique_ptr<Process>> sleepers;
    for (int i = 0; i < 20; ++i) {
        sleepers.push_back(std::make_unique<Process>());
        sleepers.back()->setDirectSpawn(false);
        ASSERT_GT(sleepers.back()->spawnl(nullptr, "/bin/sleep", "sleep", "60", nullptr), 0);
    }
    for (int round = 0; round < 2; ++round) {
        std::vector<std::unique_ptr<Recorded>> quick;
        std::vector<std::unique_ptr<Event>> ended;
        for (int i = 0; i < 20; ++i) {
            quick.push_back(std::make_unique<Recorded>());
            ended.push_back(std::make_unique<Event>());
            if (round == 1) quick.back()->setDirectSpawn(false);
            ASSERT_GT(quick.back()->spawnl(ended.back().get(), "/bin/sh", "sh", "-c", "exit 5",
                                           nullptr),
                      0);
        }
        for (int i = 0; i < 20; ++i) {
            int status = 0;
            ASSERT_TRUE(ended[i]->timedWait(20000, &status)) << i;
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5);
        }
    }
    for (auto &s : sleepers) {
        EXPECT_FALSE(s->reaped());
        EXPECT_EQ(s->kill(SIGKILL), 0);
    }
    for (auto &s : sleepers) EXPECT_TRUE(s->waitForExit(20000));
    int status = 0;
    ASSERT_EQ(waitpid(elsewhere, &status, 0), elsewhere);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
}
}  // namespace
