/*
 * Checks how a root process takes on another user's effective uid, or the user's gid and groups as
 * well, and gets back to root. The fixture resolves two temporary accounts into credentials; the
 * tests switch to them by paired setEuid and unsetEuid calls or by scope objects that undo the
 * switch when they end. Two tests hold a switch in a worker thread while the main thread looks at
 * its own ids, with one event to say the switch is in place and another to let the worker go on.
 */
#include "runtime/security/EffectiveUser.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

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
    // A switch still held here would carry over into the next test, which counts on starting from
    // uid 0.
    void TearDown() override { ASSERT_EQ(geteuid(), 0u) << "a test left the process switched"; }

    TestUsers *users = nullptr;
    Credential first, second;
};

TEST_F(EffectiveUserTest, SwitchesNestAndUndoInOrder) {
    ASSERT_EQ(EffectiveUser::setEuid(first.uid()), 0);
    EXPECT_EQ(geteuid(), first.uid());
    ASSERT_EQ(EffectiveUser::setEuid(second.uid()), 0) << "from one user to another, via root";
    EXPECT_EQ(geteuid(), second.uid());
    // Asking for 0 takes a level of its own like any other switch. The levels are then 0, first,
    // second, 0, and three unsetEuid calls walk back through second and first to 0.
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
    // The set*id system calls read -1 as "leave this id unchanged", so passing it on would look
    // like a successful switch while the thread stayed root.
    EXPECT_EQ(EffectiveUser::setEuid(static_cast<uid_t>(-1)), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    // The refused setEuid above must not count as a level, or this call would find something to
    // undo.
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
    // Stops at end of file or at an error, and returns what came before it. On a pipe, end of file
    // comes once every write end is closed, so for a child this normally reads until it exits.
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
}

// While one thread works as another user, the other threads keep root:
// their ids, the owner of the files they create, the groups of the
// children they start. Switches in two threads run side by side.
TEST_F(EffectiveUserTest, ASwitchChangesOnlyTheThreadThatMadeIt) {
    // The worker posts switched with 0 or -1 once it has tried its switch, then waits on checked
    // while the main thread looks around. seenThere needs no lock because it is read after the
    // join.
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
    // The kernel takes a new file's owner from the creating thread's filesystem uid, which follows
    // its effective uid, so 0 here shows that the worker's switch did not reach this thread.
    EXPECT_EQ(st.st_uid, 0u);
    close(fd);
    unlink(path.c_str());
    rmdir(dir);
    // A child for the second user gets that user's group alone.
    Process child;
    child.setIds(second.uid(), second.gid());
    ASSERT_GT(child.open(nullptr, "/bin/sh", {"sh", "-c", "id -u; id -G"}), 0);
    child.closePipe(0);
    // With uid 1002 and gid 100 the child prints "1002" and "100" on two lines; a group inherited
    // from root would lengthen the second. Reading to the end before waiting keeps the child from
    // blocking on a full pipe.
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

    // The worker reads its uid after this post, so seenThere also shows that this thread's own
    // switch and undo left the worker alone.
    checked.do_post(0);
    worker.join();
    EXPECT_EQ(seenThere, first.uid()) << "the worker's switch did not hold";
}

TEST_F(EffectiveUserTest, TheAdministratorComesFromTheFirstNameOfTheSetting) {
    // The leading blank is skipped and the name ends at the comma, so "root other" has no effect.
    ASSERT_EQ(setAdministrator((" " + users->first + ", root other").c_str()), 0);
    EXPECT_EQ(ZelkorUid, first.uid());
    EXPECT_EQ(ZelkorGid, first.gid());
    EXPECT_STREQ(ZelkorUidName.c_str(), users->first.c_str());
    EXPECT_FALSE(ZelkorGidName.empty());
    EXPECT_STREQ(ZelkorHome.c_str(), first.homeDir().c_str());
    ASSERT_EQ(EffectiveUser::setEuid(ZelkorUid), 0);
    EXPECT_EQ(EffectiveUser::unsetEuid(), 0);

    // The last entry has a valid name in second place: an unknown first name must not fall back to
    // root. The uid was set to first's above, so finding -1 also shows that a failed call clears
    // the earlier administrator.
    for (const char *bad : {"", "  ,", "no-such-admin-tarvex root"}) {
        EXPECT_EQ(setAdministrator(bad), -1) << bad;
        EXPECT_EQ(ZelkorUid, static_cast<uid_t>(-1)) << bad;
        EXPECT_TRUE(ZelkorUidName.empty()) << bad;
        // Nothing can run as an administrator that is not known.
        EXPECT_EQ(EffectiveUser::setEuid(ZelkorUid), -1) << bad;
    }
}

// The first getgroups call asks for the count alone and the second fills the list. Sorting lets
// two lists be compared whatever order the kernel gives, and a failure yields an empty list.
std::vector<gid_t> groupsNow() {
    int n = getgroups(0, nullptr);
    std::vector<gid_t> out(n > 0 ? static_cast<size_t>(n) : 0);
    if (n > 0 && getgroups(n, out.data()) != n) out.clear();
    std::sort(out.begin(), out.end());
    return out;
}

// Whether a file can be made in dir (and is removed again).
bool canCreateIn(const std::string &dir) {
    std::string path = dir + "/made";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return false;
    close(fd);
    unlink(path.c_str());
    return true;
}

// The effective uid alone keeps root's group and groups: a directory of
// root's group is open to it and one of the user's own group is not. The
// user's whole identity is exactly the user's rights, for this thread
// only, and all of it comes back at the end.
TEST_F(EffectiveUserTest, AUsersWholeIdentityGrantsExactlyTheUsersRights) {
    group *shared = getgrnam(users->group.c_str());
    ASSERT_NE(shared, nullptr);
    char base[] = "/tmp/effective-whole-XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    // mkdtemp makes the directory with mode 0700, which would stop the switched users before they
    // reached the directories inside.
    ASSERT_EQ(chmod(base, 0755), 0);
    struct Dir {
        const char *name;
        gid_t group;
        mode_t mode;
        bool byUid, byWhole;
    } dirs[] = {{"roots-group", 0, 0775, true, false},
                {"users-group", shared->gr_gid, 0770, false, true}};
    for (const Dir &d : dirs) {
        SCOPED_TRACE(d.name);
        std::string dir = std::string(base) + "/" + d.name;
        ASSERT_EQ(mkdir(dir.c_str(), d.mode), 0);
        ASSERT_EQ(chown(dir.c_str(), 0, d.group), 0);
        // mkdir's mode is cut by the umask (0775 becomes 0755 under 022), so the group write bit
        // has to be set again here.
        ASSERT_EQ(chmod(dir.c_str(), d.mode), 0);
        {
            EffectiveUser::Scope uidOnly(first.uid());
            ASSERT_TRUE(uidOnly.ok());
            EXPECT_EQ(canCreateIn(dir), d.byUid);
        }
        // Ends with each pass, so the next mkdir and chown run as root again.
        EffectiveUser::UserScope whole(first);
        ASSERT_TRUE(whole.ok());
        EXPECT_EQ(canCreateIn(dir), d.byWhole);
    }

    std::vector<gid_t> mine = groupsNow();
    std::vector<gid_t> theirs = first.groups();
    std::sort(theirs.begin(), theirs.end());
    gid_t seenGid = 0;
    std::vector<gid_t> seenGroups;
    Event switched, checked;
    std::thread worker([&] {
        EffectiveUser::UserScope whole(first);
        if (!whole.ok()) {
            switched.do_post(-1);
            return;
        }
        {
            // A nested switch of the uid alone keeps the user's groups.
            EffectiveUser::Scope other(second.uid());
            if (!other.ok() || getegid() != first.gid()) {
                switched.do_post(-1);
                return;
            }
        }
        switched.do_post(0);
        checked.timedWait(20000, nullptr);
        // Read after the nested scope has ended, so these values also show that undoing it left
        // the user's gid and groups in place.
        seenGid = getegid();
        seenGroups = groupsNow();
    });
    int rc = -1;
    ASSERT_TRUE(switched.timedWait(20000, &rc));
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(getegid(), 0u) << "the worker's switch reached this thread";
    EXPECT_EQ(groupsNow(), mine);
    checked.do_post(0);
    worker.join();
    EXPECT_EQ(seenGid, first.gid());
    EXPECT_EQ(seenGroups, theirs);

    errno = 0;
    // A valid uid with an unusable gid must be refused as a whole; the gid and group checks below
    // confirm that nothing was half applied.
    EXPECT_EQ(EffectiveUser::setUser(first.uid(), static_cast<gid_t>(-1), {}), -1);
    EXPECT_EQ(errno, EINVAL);
    EffectiveUser::UserScope unresolved{Credential()};
    EXPECT_FALSE(unresolved.ok());
    EXPECT_EQ(getegid(), 0u);
    EXPECT_EQ(groupsNow(), mine);
    EXPECT_EQ(system(("rm -rf " + std::string(base)).c_str()), 0);
}

}  // namespace
