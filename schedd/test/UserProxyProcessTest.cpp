// The user proxy child run for real: the stand-in program installed as
// <BIN>/zquserproxy answers by script, and the daemon's side reads its
// flags, acknowledgements and texts.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "runtime/base/Log.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/security/Administrator.h"
#include "runtime/security/Credential.h"
#include "schedd/UserProxyProcess.h"
#include "schedd/test/ScheddTestSupport.h"

namespace {

// A file that cannot be opened reads as an empty string, so the comparison with the expected text
// fails instead of the helper throwing.
std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Signal 0 delivers nothing and only asks whether the process exists. A zombie still exists, so
// true means the child has also been waited for, not merely that it ended. The loop gives it about
// ten seconds: 100 rounds of 100 ms.
bool gone(pid_t pid) {
    for (int i = 0; i < 100; ++i) {
        if (kill(pid, 0) != 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

class UserProxy : public ::testing::Test {
  protected:
    void SetUp() override {
        schedd_test::installModel();
        // A child that exits early closes its end of the pipe; without this a write to it would
        // end the whole test program instead of returning an error.
        signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(setAdministrator(string("root")), 0);
        // Long enough for a child started on a loaded machine; the test of
        // the time-out itself shortens it.
        configure(8);
        ASSERT_EQ(std::system(("cp '" USER_PROXY_STANDIN "' '" + program() + "'").c_str()), 0);
        // Mode 0755 matters: with write permission for group or others, spawnChild() refuses the
        // program, as the last test shows.
        ASSERT_EQ(chmod(program().c_str(), 0755), 0);
        job = schedd_test::makeJob("east1", 3, {0});
        auto *owner = new Credential;
        ASSERT_EQ(owner->getCredentials(string("nobody")), 0);
        job->credential(*owner);
        auto *printer = new PrinterToFile((site.dir + "/ScheddLog").c_str(), 0, true);
        printer->setDebugFlags(D::ALWAYS);
        Printer::setDefPrinter(printer);
    }
    void TearDown() override {
        // The scratch directory belongs to the fixture object and outlives TearDown(), so the
        // printer is detached while its log file's directory is still there.
        Printer::setDefPrinter(nullptr);
        // TearDown() also runs when an assertion in SetUp() failed, and job is still null if that
        // came before makeJob().
        if (job) job->rel_ref("test");
    }
    void configure(int timeoutSeconds) {
        site.installConfig("ADMIN_FILE = " + site.dir + "/Tarv_admin\nTARV_ADMIN = root\nBIN = " +
                           site.dir + "\nSCALE_ACROSS_SCHEDULING_TIMEOUT = " +
                           std::to_string(timeoutSeconds) + "\n");
    }
    std::string program() const { return site.dir + "/zquserproxy"; }
    // Must be called before the child is started, since the script decides what the child does
    // from its first answer on.
    void script(const std::string &words) { site.write("zquserproxy.script", words + "\n"); }

    // A proxy started and given its identity; its first reference is the
    // caller's.
    UserProxyProcess *started(string &text, int *identity) {
        auto *proxy = new UserProxyProcess(nullptr, "-rw", job, text, -1);
        proxy->get_ref("test");
        // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
        // returning void.
        EXPECT_EQ(proxy->spawnChild(), 0) << text.c_str();
        *identity = proxy->giveChildIdentity();
        return proxy;
    }
    void end(UserProxyProcess *proxy) {
        // The pid is taken first: after rel_ref() the object may no longer exist, and gone() needs
        // the number.
        const pid_t pid = proxy->pid();
        proxy->childTermination();
        proxy->rel_ref("test");
        EXPECT_TRUE(gone(pid));
    }

    schedd_test::ScratchSite site{"user-proxy", "localhost: type = machine\n", false};
    LmJob *job = nullptr;
};

// Each row starts a fresh child with its own script and error text. The .args file compared at the
// end must hold the lines of one run exactly, though nine children ran before it.
TEST_F(UserProxy, TheReadyFlagAndTheAcknowledgementsAsTheChildSendsThem) {
    struct Case {
        const char *what;
        const char *script;
        int identity;          // giveChildIdentity
        const char *ackWord;   // null: no acknowledgement read
        int ack;               // receiveAck
        std::vector<const char *> texts;  // in the error text, in order
    };
    const passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const Case cases[] = {
        {"ready, then ack 5", "ack=5", 0, "copy", 0, {}},
        {"ready 0 with its explanation", "ready=0 why=cannot_run_here", -2, nullptr, 0,
         {"7628-887", "cannot run here"}},
        {"gone before the flag", "exit-before-ready", -2, nullptr, 0, {"7628-886"}},
        {"ack -1 declines without a text", "ack=-1", 0, "copy", -1, {}},
        {"ack 0 for copy", "ack=0 ack-why=disk_full", 0, "copy", -2, {"7628-890", "disk full"}},
        {"ack 0 for delete", "ack=0 ack-why=busy", 0, "delete", -2, {"7628-894", "busy"}},
        {"ack 0 for another word: the explanation only", "ack=0 ack-why=why_not", 0, "send", -2,
         {"why not"}},
        {"no ack at all", "", 0, "copy", -2, {"7628-889"}},
        {"standard error reaches the text", "stderr=proxy_says_hello", 0, nullptr, 0,
         {"proxy says hello"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        script(c.script);
        string text;
        int identity = 1;
        UserProxyProcess *proxy = started(text, &identity);
        EXPECT_EQ(identity, c.identity) << text.c_str();
        // Rows whose child never becomes ready have no acknowledgement word, as there is nobody
        // left to answer.
        if (c.ackWord) {
            EXPECT_EQ(proxy->receiveAck(c.ackWord), c.ack) << text.c_str();
        }
        const pid_t pid = proxy->pid();
        proxy->childTermination();
        proxy->rel_ref("test");
        EXPECT_TRUE(gone(pid));
        // The texts must appear in the order listed: each search starts where the previous text
        // was found. After a miss the position is npos, so the texts after it are reported as
        // missing too.
        size_t at = 0;
        for (const char *t : c.texts) {
            at = std::string(text.c_str()).find(t, at);
            EXPECT_NE(at, std::string::npos) << t << " in " << text.c_str();
        }
        // A row without texts demands silence: an acknowledgement of -1, for example, must leave
        // the error text empty.
        if (c.texts.empty()) {
            EXPECT_EQ(std::string(text.c_str()), "");
        }
    }
    // The child got the mode and ran as the job's user.
    EXPECT_EQ(readFile(program() + ".args"), "-i\n-rw\nuid " + std::to_string(nobody->pw_uid) + "\n");
}

// A child that ignores SIGTERM is killed after the time-out, so the thread
// that waits for it ends and the object goes.
TEST_F(UserProxy, AChildIgnoringSigtermIsKilledAfterTheTimeOut) {
    // Two seconds leave room within the ten that gone() waits; the eight from SetUp() would leave
    // little on a loaded machine.
    configure(2);
    script("ignore-term");
    string text;
    int identity = 1;
    UserProxyProcess *proxy = started(text, &identity);
    EXPECT_EQ(identity, 0);
    end(proxy);
}

TEST_F(UserProxy, AProgramOthersCanChangeOrThatIsMissingIsNotRun) {
    // 0775 lets the group write and 0757 lets others write; either one alone must be refused, with
    // errno 13 (EACCES) in the text.
    for (mode_t mode : {mode_t(0775), mode_t(0757)}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(chmod(program().c_str(), mode), 0);
        string text;
        auto *proxy = new UserProxyProcess("-d", job, text);
        proxy->get_ref("test");
        EXPECT_EQ(proxy->spawnChild(), -2);
        EXPECT_NE(std::string(text.c_str()).find("7628-884"), std::string::npos) << text.c_str();
        EXPECT_NE(std::string(text.c_str()).find("errno = 13"), std::string::npos) << text.c_str();
        // The refusal comes before any child exists, so no process id may have been stored.
        EXPECT_LE(proxy->pid(), 0);
        proxy->rel_ref("test");
    }
    ASSERT_EQ(unlink(program().c_str()), 0);
    string text;
    auto *proxy = new UserProxyProcess("-d", job, text);
    proxy->get_ref("test");
    EXPECT_EQ(proxy->spawnChild(), -2);
    // The blank after the 2 is part of the check: without it an errno of 20 to 29 would match as
    // well.
    EXPECT_NE(std::string(text.c_str()).find("errno = 2 "), std::string::npos) << text.c_str();
    proxy->rel_ref("test");
}

}  // namespace
