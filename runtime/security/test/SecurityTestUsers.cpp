/*
 * Creates two accounts and a group for the identity tests and removes them when the test program
 * ends. The first call of TestUsers::get() does the work through the system's account tools, run
 * by fork and exec; later calls return the same object, with made and why telling whether it
 * succeeded. A global test environment does the removal.
 */
#include "SecurityTestUsers.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

int runProgram(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // execv does not search PATH, so argv[0] has to be a full path. If it fails, the child
        // exits with 127.
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

int inChild(int (*body)(void *), void *arg) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    // An exit status holds eight bits, so a body returning -1 is seen as 255 and one returning 256
    // as 0.
    if (pid == 0) _exit(body(arg) & 0xff);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

namespace {
// Lets the final teardown tell whether get() ever ran; calling get() there to find out would
// create the accounts.
bool requested = false;
}  // namespace

TestUsers &TestUsers::get() {
    requested = true;
    static TestUsers users = [] {
        TestUsers u;
        std::string tag = std::to_string(getpid());
        u.first = "tvsta" + tag;
        u.second = "tvstb" + tag;
        u.group = "tvstg" + tag;
        if (geteuid() != 0) {
            u.why = "the identity tests need root";
            return u;
        }
        // The names come from this process's pid: a run that was killed before it cleaned up
        // may have left users of the same names behind.
        u.remove();
        if (runProgram({"/usr/sbin/groupadd", u.group}) != 0 ||
            runProgram({"/usr/sbin/useradd", "-M", "-N", "-G", u.group, u.first}) != 0 ||
            runProgram({"/usr/sbin/useradd", "-M", "-N", u.second}) != 0) {
            u.why = "useradd or groupadd failed";
            u.remove();
            return u;
        }
        u.made = true;
        return u;
    }();
    return users;
}

void TestUsers::remove() {
    // Each name is looked up first, so this also works after a partly failed creation.
    if (getpwnam(first.c_str()) != nullptr) runProgram({"/usr/sbin/userdel", first});
    if (getpwnam(second.c_str()) != nullptr) runProgram({"/usr/sbin/userdel", second});
    if (getgrnam(group.c_str()) != nullptr) runProgram({"/usr/sbin/groupdel", group});
    made = false;
}

namespace {
// Removes the users when the test program ends.
class RemoveUsers : public ::testing::Environment {
  public:
    void TearDown() override {
        if (!requested) return;
        TestUsers &u = TestUsers::get();
        if (u.made) u.remove();
    }
};
[[maybe_unused]] ::testing::Environment *const removeUsers =
    ::testing::AddGlobalTestEnvironment(new RemoveUsers);
}  // namespace
