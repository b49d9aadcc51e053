/*
 * Exercises the switch from root to a user's identity and the user's resource limits, with real
 * accounts. The fixture resolves two test users, and the switches run in a child, since a process
 * that gave up root could not go on to the next test. A child function returns 0 when all held and
 * otherwise a number of its own for the step that failed, which the parent's comparison then
 * shows.
 */
#include "runtime/security/Credential.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "SecurityTestUsers.h"

namespace {

class CredentialTest : public ::testing::Test {
  protected:
    void SetUp() override {
        users = &TestUsers::get();
        // A skip in SetUp also skips the test's body, so the tests need not check whether the
        // accounts exist.
        if (!users->made) GTEST_SKIP() << users->why;
        ASSERT_EQ(first.getCredentials(users->first.c_str()), 0) << first.errorMsg().c_str();
        ASSERT_EQ(second.getCredentials(users->second.c_str()), 0);
        std::string pattern = "/tmp/tarvex-cred-XXXXXX";
        // mkdtemp writes the final name over the X's, so it needs a writable copy that ends in a
        // NUL.
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        dir = buf.data();
        // World-writable with the sticky bit, so that a child which has become the user can create
        // files here.
        ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
    }
    void TearDown() override {
        std::error_code ec;
        // TearDown also runs after a skipped SetUp, when dir is still empty. The error_code form
        // keeps a failed removal from throwing.
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }

    TestUsers *users = nullptr;
    Credential first, second;
    std::string dir;
};

TEST_F(CredentialTest, TheUserDatabaseFillsTheCredential) {
    struct passwd *pw = getpwnam(users->first.c_str());
    ASSERT_NE(pw, nullptr);
    EXPECT_TRUE(first.resolved());
    EXPECT_FALSE(first.isPrivileged());
    EXPECT_EQ(first.uid(), pw->pw_uid);
    EXPECT_EQ(first.gid(), pw->pw_gid);
    EXPECT_STREQ(first.homeDir().c_str(), pw->pw_dir);
    struct group *gr = getgrnam(users->group.c_str());
    ASSERT_NE(gr, nullptr);
    const std::vector<gid_t> &groups = first.groups();
    // The list must hold both the extra group the test user was put in and the primary group from
    // the passwd entry.
    EXPECT_NE(std::find(groups.begin(), groups.end(), gr->gr_gid), groups.end());
    EXPECT_NE(std::find(groups.begin(), groups.end(), pw->pw_gid), groups.end());

    Credential root;
    ASSERT_EQ(root.getCredentials("root"), 0);
    EXPECT_TRUE(root.isPrivileged());
}

struct SwitchArgs {
    Credential *cred;
    std::string file;
};

// A child that takes the user's identity for good and creates a file.
int becomeUserAndCreate(void *p) {
    auto *a = static_cast<SwitchArgs *>(p);
    if (a->cred->setProcessCredentials(448) != 0) return 10;
    uid_t r, e, s;
    // Real, effective and saved ids must all be the user's. A saved id of 0 would let the process
    // return to root.
    if (getresuid(&r, &e, &s) != 0 || r != a->cred->uid() || e != r || s != r) return 11;
    if (setuid(0) == 0 || seteuid(0) == 0) return 12;  // root cannot be taken back
    gid_t groups[64];
    int n = getgroups(64, groups);
    // An equal count shows that root's own supplementary groups were replaced. With more than 64
    // groups getgroups answers -1, which ends here too.
    if (n != static_cast<int>(a->cred->groups().size())) return 13;
    // O_EXCL makes sure that the file is created by this call, so its owner tells who the child
    // was.
    int fd = open(a->file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return 14;
    close(fd);
    return 0;
}

TEST_F(CredentialTest, AChildSwitchedToTheUserCreatesFilesAsThatUser) {
    SwitchArgs args{&first, dir + "/made-by-user"};
    EXPECT_EQ(inChild(becomeUserAndCreate, &args), 0);
    struct stat st;
    ASSERT_EQ(stat(args.file.c_str(), &st), 0);
    // Checked from the parent, by the owner the kernel recorded and not by what the child says of
    // itself.
    EXPECT_EQ(st.st_uid, first.uid());
    EXPECT_EQ(st.st_gid, first.gid());
}

struct TwoUsers {
    Credential *from, *to;
};

// Already the first user, the child tries to become the second: refused,
// and it stays the first user (neither root nor the second).
int switchFromUserToUser(void *p) {
    auto *a = static_cast<TwoUsers *>(p);
    if (a->from->setProcessCredentials(448) != 0) return 10;
    // Success is the failure here: a process without root must not reach another user's id.
    if (a->to->setProcessCredentials(448) == 0) return 11;
    if (a->to->errorMsg().empty()) return 12;
    if (geteuid() != a->from->uid() || getuid() != a->from->uid()) return 13;
    // The narrower switches must be refused as well, and the last line checks that these attempts
    // left the effective id alone.
    if (a->to->setUserEuid() == 0 || a->to->setUserRuidEuid() == 0) return 14;
    return geteuid() == a->from->uid() ? 0 : 15;
}

TEST_F(CredentialTest, ASwitchThatCannotBeMadeIsRefused) {
    TwoUsers args{&first, &second};
    EXPECT_EQ(inChild(switchFromUserToUser, &args), 0);
}

// An unknown user gives 1 from getCredentials, and each later operation on that credential must
// answer -1.
int unresolvedCredentialChangesNothing(void *) {
    Credential unknown;
    if (unknown.getCredentials("no-such-user-tarvex") != 1) return 10;
    if (unknown.resolved() || unknown.errorMsg().empty()) return 11;
    int results[] = {
        unknown.setProcessCredentials(448), unknown.setUserEuid(), unknown.setUserRuidEuid(),
        unknown.setUserRgidEgid(),          unknown.setGroups(),   unknown.setLimitCredentials()};
    for (int rc : results)
        if (rc != -1) return 12;
    uid_t r, e, s;
    getresuid(&r, &e, &s);
    // The ids are read back because a refusal that had already changed one of them would still
    // answer -1.
    return r == 0 && e == 0 && s == 0 && getegid() == 0 ? 0 : 13;
}

TEST_F(CredentialTest, AnUnknownUserIsRefusedByEveryOperation) {
    EXPECT_EQ(inChild(unresolvedCredentialChangesNothing, nullptr), 0);
}

// The partial switches a starter makes: groups, then real and effective
// group, then the effective user alone (root stays the real and saved id,
// so it can be taken back), then real and effective user.
int partialSwitches(void *p) {
    auto *cred = static_cast<Credential *>(p);
    // Setting groups needs root, so it comes before the user id changes.
    if (cred->setGroups() != 0) return 10;
    if (cred->setUserRgidEgid() != 0 || getgid() != cred->gid() || getegid() != cred->gid())
        return 11;
    if (cred->setUserEuid() != 0 || geteuid() != cred->uid() || getuid() != 0) return 12;
    // Works because the real id is still 0, and puts the process back to root for the last switch.
    if (seteuid(0) != 0) return 13;
    if (cred->setUserRuidEuid() != 0 || getuid() != cred->uid() || geteuid() != cred->uid())
        return 14;
    return 0;
}

TEST_F(CredentialTest, PartialSwitches) {
    EXPECT_EQ(inChild(partialSwitches, &first), 0);
}

struct LimitArgs {
    Credential *cred;
    std::string file;
};

int applyLimits(void *p) {
    auto *a = static_cast<LimitArgs *>(p);
    // As the starter does before: wide limits, set as root.
    struct rlimit files = {4096, 4096}, unlimited = {RLIM_INFINITY, RLIM_INFINITY};
    // Starting wide makes the values read back below come from the file and not from limits the
    // test process inherited.
    if (setrlimit(RLIMIT_NOFILE, &files) != 0 || setrlimit(RLIMIT_CORE, &unlimited) != 0 ||
        setrlimit(RLIMIT_CPU, &unlimited) != 0)
        return 9;
    if (a->cred->setLimitCredentials(a->file.c_str()) != 0) return 10;
    struct rlimit core, cpu;
    getrlimit(RLIMIT_NOFILE, &files);
    getrlimit(RLIMIT_CORE, &core);
    getrlimit(RLIMIT_CPU, &cpu);
    // Soft 512 comes from the user's own line and hard 1024 from the group's, so the two sides of
    // one resource have different sources.
    if (files.rlim_cur != 512 || files.rlim_max != 1024) return 11;
    // Only the "*" line names core, and it sets the soft side alone.
    if (core.rlim_cur != 0) return 12;
    // The file says 2 minutes, which is 120 seconds, and "-" sets both sides.
    if (cpu.rlim_cur != 120 || cpu.rlim_max != 120) return 13;
    return 0;
}

TEST_F(CredentialTest, TheUsersOwnLimitsAreApplied) {
    std::string limits = dir + "/limits.conf";
    // The second user's line comes last on purpose: if it were taken for the first user's, its 7
    // would replace the 512.
    std::ofstream(limits) << "# limits\n"
                          << "*            soft core 0\n"
                          << "@" << users->group << " hard nofile 1024\n"
                          << users->first << " soft nofile 512\n"
                          << users->first << " - cpu 2\n"
                          << users->second << " soft nofile 7\n";
    LimitArgs args{&first, limits};
    // Limits stay with the process that sets them, so a child takes them on in place of the test
    // program.
    EXPECT_EQ(inChild(applyLimits, &args), 0);

    std::string none = dir + "/none.conf";
    std::ofstream(none) << "# only comments\nsomeoneelse soft nofile 1\n";
    // A file without a line for the user and a file that is absent give different answers, so a
    // caller can tell them apart.
    EXPECT_EQ(first.setLimitCredentials(none.c_str()), Credential::LIMITS_NO_ENTRY);
    EXPECT_EQ(first.setLimitCredentials((dir + "/absent.conf").c_str()),
              Credential::LIMITS_NO_FILE);
}

}  // namespace
