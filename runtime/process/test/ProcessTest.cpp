// Child processes: real fork and exec, reaped by the process manager.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include "runtime/process/Process.h"
#include "runtime/sync/Semaphore.h"

namespace {
class Recorded : public Process {
  public:
    std::atomic<int> terminatedCalls{0};
    std::atomic<int> statusSeen{-1};

  protected:
    void terminated() override {
        statusSeen = waitStatus();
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
}  // namespace
