// The starter's plain Unix credential checks and the labelled process
// limits it applies to a step's task.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "SecurityTestUsers.h"
#include "runtime/security/Credential.h"
#include "runtime/security/ProcessLimit.h"

namespace {

// verifyUid has to come first: it resolves the claimed name, and the group check, the
// authorization and the switch of credentials build on that result. Skipped when the test users
// could not be made.
TEST(StarterCredentialChecks, TheClaimedUserIsResolvedHereAndRootRefused) {
    TestUsers &users = TestUsers::get();
    if (!users.made) GTEST_SKIP() << users.why;
    struct Case {
        std::string name;
        // What verifyUid answers: 0 for a user it resolves, 1 for root and for a name this machine
        // does not know.
        int verified;
    } cases[] = {{users.first, 0}, {"root", 1}, {"tarvex-no-such-user", 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Credential cred;
        cred.insert(ZQ_CredentialUserName, Element::allocate_string(string(c.name.c_str())));
        cred.setFlags(0x1000);
        EXPECT_EQ(cred.verifyUid(), c.verified) << cred.errorMsg().c_str();
        if (c.verified == 0) {
            EXPECT_TRUE(cred.resolved());
            // Resolving the user must leave flags that were set earlier as they were.
            EXPECT_EQ(cred.flags(), 0x1000);
            EXPECT_EQ(cred.verifyGid(), 0);
            string extra;
            EXPECT_EQ(cred.authorized(extra), 0);
            EXPECT_EQ(cred.setCredentials(), 0);
        }
    }
    // Without verifyUid there is no resolved user, so the later checks must fail rather than pass
    // on defaults.
    Credential unresolved;
    string extra;
    EXPECT_NE(unresolved.verifyGid(), 0);
    EXPECT_NE(unresolved.authorized(extra), 0);
}

TEST(StarterProcessLimits, CpuComesFirstAndOthersKeepTheirOrder) {
    // Four rows go in as 7, 99, 0, 4 and three come out as 0, 7, 4. The unknown number 99 is
    // dropped, cpu moves to the front, and the other two stay in their given order.
    std::vector<ProcessLimit> limits =
        ProcessLimit::ofStep({{7, 100, 50}, {99, 1, 1}, {0, 60, 30}, {4, 0, 0}});
    ASSERT_EQ(limits.size(), 3u);
    EXPECT_STREQ(limits[0].label(), "cpu");
    EXPECT_STREQ(limits[1].label(), "nofile");
    EXPECT_STREQ(limits[2].label(), "file");
    EXPECT_EQ(limits[1].rlimitResource(), RLIMIT_NOFILE);
    EXPECT_EQ(processLimitResources().size(), 11u);
}

// In a child: the limits are the process's own.
TEST(StarterProcessLimits, ASoftValueAboveTheHardOneIsLowered) {
    // The lambda captures nothing, so it converts to the plain function pointer inChild takes.
    // Each failure has its own exit status, so rc names the step that failed; -1 means the child
    // did not exit normally.
    int rc = inChild(
        [](void *) -> int {
            string error;
            // The hard value is 40 and the soft one 90. setrlimit refuses a soft limit above the
            // hard one, so set has to lower it, and both read back as 40.
            ProcessLimit l{7, 40, 90};
            if (l.set("host.1.0", "test", error) != 0) return 1;
            struct rlimit now;
            if (getrlimit(RLIMIT_NOFILE, &now) != 0 || now.rlim_max != 40 || now.rlim_cur != 40)
                return 2;
            ProcessLimit wrong{42, 1, 1};
            return wrong.set("host.1.0", "test", error) != 0 ? 0 : 3;
        },
        nullptr);
    EXPECT_EQ(rc, 0);
}

}  // namespace
