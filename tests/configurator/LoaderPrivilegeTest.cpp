// Tarv_configurator run by an unprivileged user: without the set-user-id
// bit it stops before its options; with it, the user's environment does not
// choose its configuration, and only root or the administrator may remove
// the segments or signal the master.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "runtime/security/test/SecurityTestUsers.h"
#include "tests/configurator/LoaderSite.h"

namespace {
using loader::LoaderSite;
using loader::Result;
using loader::RunOptions;

bool has(const std::string &text, const std::string &needle) {
    return text.find(needle) != std::string::npos;
}

class LoaderAsUser : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!site_.ready()) GTEST_SKIP() << site_.why();
        TestUsers &users = TestUsers::get();
        if (!users.made) GTEST_SKIP() << users.why;
        passwd *pw = getpwnam(users.first.c_str());
        ASSERT_NE(pw, nullptr);
        user_.uid = pw->pw_uid;
        user_.gid = pw->pw_gid;
        site_.writeConfiguration();
        // Root's copies of the program: one as installed, one without the bit.
        installed_ = copyProgram("Tarv_configurator", 04755);
        plain_ = copyProgram("plain_configurator", 0755);
    }

    std::string copyProgram(const std::string &name, mode_t mode) {
        const std::string path = site_.dir() + "/" + name;
        std::ifstream in(TARV_CONFIGURATOR, std::ios::binary);
        std::ofstream out(path, std::ios::binary);
        out << in.rdbuf();
        out.close();
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    }

    LoaderSite site_;
    RunOptions user_;
    std::string installed_, plain_;
};

TEST_F(LoaderAsUser, WithoutTheSetUserIdBitItStopsBeforeItsOptions) {
    RunOptions options = user_;
    options.program = plain_;
    Result r = site_.run({"-x"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "The Tarv_configurator binary must be owned by root and have its "
                           "set-user-id bit set.\n"))
        << r.err;
    EXPECT_FALSE(has(r.err, "Usage:")) << r.err;
}

TEST_F(LoaderAsUser, TheUsersEnvironmentDoesNotChooseTheConfiguration) {
    struct stat st {};
    if (stat("/etc/Tarv.cfg", &st) == 0) GTEST_SKIP() << "this machine has a /etc/Tarv.cfg";
    RunOptions options = user_;
    options.program = installed_;
    // TARV_CONFIG names the site's master file, which the user could have
    // written: the installed loader reads /etc/Tarv.cfg only.
    Result r = site_.run({}, options);
    EXPECT_EQ(r.status, 8) << r.err;
    EXPECT_TRUE(has(r.err, "Unable to obtain master configuration data.\n")) << r.err;
    EXPECT_EQ(LoaderSite::segmentOf(site_.firstKey()), -1);
}

TEST_F(LoaderAsUser, OnlyRootOrTheAdministratorRemovesOrSignals) {
    ASSERT_EQ(site_.run({}).status, 0);
    RunOptions options = user_;
    options.program = installed_;
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-d"}, std::vector<std::string>{"-u", "stop"}}) {
        Result r = site_.run(args, options);
        EXPECT_EQ(r.status, 8) << args[0];
        EXPECT_TRUE(has(r.err, "Only root or the Tarvex administrator may")) << r.err;
        EXPECT_GE(LoaderSite::segmentOf(site_.firstKey()), 0) << args[0];
    }
}
}  // namespace
