#include "runtime/security/EffectiveUser.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "SecurityTestUsers.h"
#include "runtime/security/Administrator.h"
#include "runtime/process/Process.h"
#include "runtime/security/Credential.h"
#include "runtime/sync/Semaphore.h"

namespace {

class EffectiveUserTest : public ::testing::Test {
  protected:
    void SetUp() override {
        users = &TestUsers::get();
        if (!users->made) GTEST_SKIP() << users->why;
        ASSERT_EQ(first.getCredentials(users->first.c_str()), 0);
        ASSERT_EQ(second.getCredentials(users->second.c_str()), 0);
    }
    void TearDown() override { ASSERT_EQ(geteuid(), 0u) << "a test left the process switched"; }

    TestUsers *users = nullptr;
    Credential first, second;
};

TEST_F(EffectiveUserTest, SwitchesNestAndUndoInOrder) {
    ASSERT_EQ(EffectiveUser::setEuid(first.uid()), 0);
    EXPECT_EQ(geteuid(), first.uid());
    ASSERT_EQ(EffectiveUser::setEuid(second.uid()), 0) << "from one user to another, via root";
    EXPECT_EQ(geteuid(), second.uid());
    ASSERT_EQ(EffectiveUser::setEuid(0), 0);
    EXPECT_EQ(geteuid(), 0u);
    EXPECT_EQ(EffectiveUser::unsetEuid(), 0);
    EXPECT_EQ(geteuid(), second.uid());
    EXPECT_EQ(EffectiveUser::unsetEuid(), 0);
    EXPECT_EQ(geteuid(), first.uid());
    EXPECT_EQ(EffectiveUser::unsetEuid(), 0);
    EXPECT_EQ(geteuid(), 0u);
    EXPECT_EQ(getuid(), 0u);
}

TEST_F(EffectiveUserTest, RefusedSwitches) {
    errno = 0;
    EXPECT_EQ(EffectiveUser::setEuid(static_cast<uid_t>(-1)), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(EffectiveUser::unsetEuid(), -1) << "nothing held";
    EXPECT_EQ(errno, EPERM);
    {
        EffectiveUser::Scope scope(first.uid());
        EXPECT_TRUE(scope.ok());
        EXPECT_EQ(geteuid(), first.uid());
    }
    EXPECT_EQ(geteuid(), 0u);
}

std::string readAll(int fd) {
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
}

// While one thread works as another user, the other threads keep root:
// their ids, the owner of the files they create, the groups of the
// children they start. Switches in two threads run side by side.
TEST_F(EffectiveUserTest, ASwitchChangesOnlyTheThreadThatMadeIt) {
    Event switched, checked;
    uid_t seenThere = 0;
    std::thread worker([&] {
        if (EffectiveUser::setEuid(first.uid()) != 0) {
            switched.do_post(-1);
            return;
        }
        switched.do_post(0);
        checked.timedWait(20000, nullptr);
        seenThere = geteuid();
        EffectiveUser::unsetEuid();
    });
    int rc = -1;
    ASSERT_TRUE(switched.timedWait(20000, &rc));
    ASSERT_EQ(rc, 0);

    uid_t ru, eu, su;
    ASSERT_EQ(getresuid(&ru, &eu, &su), 0);
    EXPECT_EQ(ru, 0u);
    EXPECT_EQ(eu, 0u);
    EXPECT_EQ(su, 0u);
    char dir[] = "/tmp/effective-user-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/made-here";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << strerror(errno);
    struct stat st {};
    EXPECT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    close(fd);
    unlink(path.c_str());
    rmdir(dir);
    // A child for the second user gets that user's group alone.
    Process child;
    child.setIds(second.uid(), second.gid());
    ASSERT_GT(child.open(nullptr, "/bin/sh", {"sh", "-c", "id -u; id -G"}), 0);
    child.closePipe(0);
    EXPECT_EQ(readAll(child.stdoutFd()),
              std::to_string(second.uid()) + "\n" + std::to_string(second.gid()) + "\n");
    EXPECT_TRUE(child.waitForExit(20000));
    // A switch of this thread's own, while the worker's holds.
    {
        EffectiveUser::Scope scope(second.uid());
        ASSERT_TRUE(scope.ok());
        EXPECT_EQ(geteuid(), second.uid());
    }
    EXPECT_EQ(geteuid(), 0u);

    checked.do_post(0);
    worker.join();
    EXPECT_EQ(seenThere, first.uid()) << "the worker's switch did not hold";
}

TEST_F(EffectiveUserTest, TheAdministratorComesFromTheFirstNameOfTheSetting) {
    ASSERT_EQ(setAdministrator((" " + users->first + ", root other").c_str()), 0);
    EXPECT_EQ(ZelkorUid, first.uid());
    EXPECT_EQ(ZelkorGid, first.gid());
    EXPECT_STREQ(ZelkorUidName.c_str(), users->first.c_str());
    EXPECT_FALSE(ZelkorGidName.empty());
    EXPECT_STREQ(ZelkorHome.c_str(), first.homeDir().c_str());
    ASSERT_EQ(EffectiveUser::setEuid(ZelkorUid), 0);
    EXPECT_EQ(EffectiveUser::unsetEuid(), 0);

    for (const char *bad : {"", "  ,", "no-such-admin-tarvex root"}) {
        EXPECT_EQ(setAdministrator(bad), -1) << bad;
        EXPECT_EQ(ZelkorUid, static_cast<uid_t>(-1)) << bad;
        EXPECT_TRUE(ZelkorUidName.empty()) << bad;
        // Nothing can run as an administrator that is not known.
        EXPECT_EQ(EffectiveUser::setEuid(ZelkorUid), -1) << bad;
    }
}

}  // namespace
