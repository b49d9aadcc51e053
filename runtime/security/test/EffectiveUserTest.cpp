#include "runtime/security/EffectiveUser.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SecurityTestUsers.h"
#include "runtime/security/Administrator.h"
#include "runtime/security/Credential.h"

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

// While one thread holds a switch, another's waits; it runs once the
// first is undone, and the first thread's identity held throughout.
TEST_F(EffectiveUserTest, AnotherThreadWaitsForTheSwitchToEnd) {
    std::mutex lock;
    std::vector<std::string> order;
    auto note = [&](const char *what) {
        std::lock_guard<std::mutex> hold(lock);
        order.push_back(what);
    };
    ASSERT_EQ(EffectiveUser::setEuid(first.uid()), 0);
    note("first set");
    std::thread other([&] {
        note("second asks");
        if (EffectiveUser::setEuid(second.uid()) == 0) {
            note(geteuid() == second.uid() ? "second set" : "second wrong");
            EffectiveUser::unsetEuid();
        }
    });
    for (int i = 0; i < 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(geteuid(), first.uid());
    }
    note("first unset");
    EXPECT_EQ(EffectiveUser::unsetEuid(), 0);
    other.join();
    EXPECT_EQ(order.back(), "second set");
    EXPECT_EQ(order[order.size() - 2], "first unset");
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
