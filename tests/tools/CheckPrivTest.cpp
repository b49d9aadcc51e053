// zqcheckpriv run as a useradd-made user: which file fails decides the
// exit status, and the error line names it.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/security/test/SecurityTestUsers.h"

namespace {
struct Result {
    int code = -1;
    std::string err;
};

// Runs the program as uid/gid with the arguments after its name.
Result runAs(uid_t uid, gid_t gid, const std::vector<std::string> &args) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], 2);
        close(pipeFds[0]);
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(99);
        std::vector<char *> argv = {const_cast<char *>("zqcheckpriv")};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(ZQCHECKPRIV, argv.data());
        _exit(98);
    }
    close(pipeFds[1]);
    Result r;
    char buf[512];
    for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;)
        r.err.append(buf, static_cast<size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

class CheckPriv : public ::testing::Test {
  protected:
    void SetUp() override {
        TestUsers &users = TestUsers::get();
        if (!users.made) GTEST_SKIP() << users.why;
        passwd *pw = getpwnam(users.first.c_str());
        ASSERT_NE(pw, nullptr);
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
        char dir[] = "/tmp/checkpriv-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        ASSERT_EQ(chown(dir, uid_, gid_), 0);
        // Root's file, readable but not writable by the user; a closed
        // directory; the user's own links, one into the user's log
        // directory and one to root's file.
        write(dir_ + "/roots", 0644, 0);
        ASSERT_EQ(mkdir((dir_ + "/closed").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir_ + "/logs").c_str(), 0755), 0);
        ASSERT_EQ(chown((dir_ + "/logs").c_str(), uid_, gid_), 0);
        ASSERT_EQ(symlink("logs/out.log", (dir_ + "/link").c_str()), 0);
        ASSERT_EQ(symlink(dir_.c_str(), (dir_ + "/dirlink").c_str()), 0);
        ASSERT_EQ(symlink((dir_ + "/roots").c_str(), (dir_ + "/rootslink").c_str()), 0);
    }
    void TearDown() override {
        if (!dir_.empty()) (void)!system(("rm -rf " + dir_).c_str());
    }
    void write(const std::string &path, mode_t mode, uid_t owner) {
        int fd = open(path.c_str(), O_CREAT | O_WRONLY, mode);
        ASSERT_GE(fd, 0);
        close(fd);
        ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
    }
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::string dir_;
};

TEST_F(CheckPriv, TheFirstUnusableFileDecides) {
    std::string longName(5000, 'x');
    struct Case {
        const char *name;
        std::string in, out, err;
        int code;
        std::string line;  // part of the error output
    } cases[] = {
        {"all usable", "/dev/null", "out", "err", 0, ""},
        {"absolute names", "/dev/null", dir_ + "/abs.out", "/dev/null", 0, ""},
        {"input missing", "missing", "out", "err", 255,
         dir_ + "/missing: No such file or directory (2)"},
        {"output not writable", "/dev/null", "roots", "err", 254, "Permission denied (13)"},
        // As the user a link is followed, and grants nothing the user lacks.
        {"output through the user's link", "/dev/null", "link", "dirlink/err", 0, ""},
        {"output linked to root's file", "/dev/null", "rootslink", "err", 254,
         "Permission denied (13)"},
        {"input through a link", "rootslink", "out", "err", 0, ""},
        {"error in a closed directory", "/dev/null", "out", "closed/err", 253,
         "Permission denied (13)"},
        {"output path too long", "/dev/null", longName, "err", 254, "File name too long"},
        {"everything unusable", "missing", "roots", "closed/err", 255, "missing"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Result r = runAs(uid_, gid_, {dir_, c.in, c.out, c.err});
        EXPECT_EQ(r.code, c.code) << r.err;
        if (c.line.empty())
            EXPECT_EQ(r.err, "");
        else
            EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
        // One error line at most: the first failure ends the program.
        EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    }
    struct stat st;
    ASSERT_EQ(stat((dir_ + "/out").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_uid, uid_);
    // Made through the link, the user's own file.
    ASSERT_EQ(stat((dir_ + "/logs/out.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_uid, uid_);
    ASSERT_EQ(stat((dir_ + "/roots").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(CheckPriv, ArgumentsAndVersion) {
    EXPECT_EQ(runAs(uid_, gid_, {dir_, "/dev/null", "out"}).code, 2);
    EXPECT_EQ(runAs(uid_, gid_, {}).code, 2);
    EXPECT_EQ(runAs(uid_, gid_, {"-v"}).code, 0);
}
}  // namespace
