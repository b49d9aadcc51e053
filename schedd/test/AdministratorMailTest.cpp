// What the daemon sends and runs for its administrators: the SSL failure
// mail with its log's tail (through a stand-in mail program), and an
// administrator program run from its argument vector.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "runtime/base/Log.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/mail/LocalMailer.h"
#include "runtime/net/Socket.h"
#include "runtime/security/Administrator.h"
#include "runtime/sync/Semaphore.h"
#include "schedd/LmDaemon.h"
#include "schedd/ScheddProcesses.h"
#include "schedd/test/ScheddTestSupport.h"

namespace {

// A file that cannot be opened gives an empty text, so a missing mail shows up as a failed search.
std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Configuration, mail program and default printer are shared by the whole process, so each test
// starts by installing its own configuration and mail program and ends by letting go of the
// printer and the mail program.
class AdministratorMail : public ::testing::Test {
  protected:
    void SetUp() override {
        // The two names here are the ones the mail's To line must list, as "root, admin2".
        site.write("Tarv_config", "ADMIN_FILE = " + site.dir + "/Tarv_admin\n"
                                  "TARV_ADMIN = root admin2\n");
        auto *config = new ZqConfig;
        ConfigReport report;
        ASSERT_EQ(config->read(string((site.dir + "/Tarv.cfg").c_str()), report,
                               ZqConfig::ReadFrom::Files),
                  0);
        // install hands back the configuration it replaced, whose reference is dropped here; the
        // new one stays installed.
        if (ZqConfig *previous = ZqConfig::install(config)) previous->rel_ref("ZqConfig::install");
        LocalMailer::setMailProgram(string((site.dir + "/mail.sh").c_str()));
    }
    void TearDown() override {
        // Reset before the directory goes, since the log and the mail program lie in it.
        Printer::setDefPrinter(nullptr);
        LocalMailer::setMailProgram(string());
        EXPECT_EQ(std::system(("rm -rf '" + site.dir + "'").c_str()), 0);
    }
    schedd_test::ScratchSite site{"admin-mail", "schedd-test-node: type = machine\n", false};
};

TEST_F(AdministratorMail, TheSslFailureMailCarriesTheMachineAndTheLogsLastLines) {
    const std::string log = site.dir + "/ScheddLog";
    auto *printer = new PrinterToFile(log.c_str(), 0, true);
    printer->setDebugFlags(D::ALWAYS | D::MULTICLUSTER);
    Printer::setDefPrinter(printer);
    for (int i = 1; i <= 40; ++i) dprintfx(D::ALWAYS, "tail line %d.\n", i);

    LmDaemon::sendSslFailureMail();
    const std::string mail = readFile(site.dir + "/mail.out");
    EXPECT_NE(mail.find("To: root, admin2\n"), std::string::npos) << mail;
    EXPECT_NE(mail.find("Subject: Tarvex Problem\n"), std::string::npos) << mail;
    const std::string host = Socket::localHostName().c_str();
    EXPECT_NE(mail.find("Tarvex is unable to initialize the SSL security environment on machine " +
                        host + ".\nMulticluster processing will be disabled on the machine.\n\n"),
              std::string::npos)
        << mail;
    // The last twenty lines of the log, its own report of the mail last.
    EXPECT_EQ(mail.find("tail line 21."), std::string::npos) << mail;
    for (const char *line : {"tail line 22.", "tail line 40."})
        EXPECT_NE(mail.find(line), std::string::npos) << line;
    const size_t reported = mail.find("Reporting SSL initialization failure to administrators.");
    // Has to stop the test here: npos is the largest size_t, so the order check below would pass
    // for a report that is absent.
    ASSERT_NE(reported, std::string::npos) << mail;
    EXPECT_GT(reported, mail.find("tail line 40."));

    // A log that cannot be read is named instead; no log file, no tail.
    ASSERT_EQ(unlink(log.c_str()), 0);
    // The old mail is removed so that the next read can find only what the next call sent.
    ASSERT_EQ(unlink((site.dir + "/mail.out").c_str()), 0);
    LmDaemon::sendSslFailureMail();
    EXPECT_NE(readFile(site.dir + "/mail.out").find("Can't open " + log), std::string::npos);
    Printer::setDefPrinter(nullptr);
    ASSERT_EQ(unlink((site.dir + "/mail.out").c_str()), 0);
    LmDaemon::sendSslFailureMail();
    const std::string plain = readFile(site.dir + "/mail.out");
    // This check also guards the one after it, which an empty text would pass.
    EXPECT_NE(plain.find("disabled on the machine.\n\n"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("tail line"), std::string::npos) << plain;
}

// Each argument reaches the program as it stands: blanks, quotes and shell
// syntax included, and nothing of it is run.
TEST_F(AdministratorMail, AnAdministratorProgramGetsItsArgumentsWithoutAShell) {
    // The program runs as the administrator, which is why its id -u is expected to print 0.
    ASSERT_EQ(setAdministrator(string("root")), 0);
    const std::string program = site.dir + "/args.sh";
    // Brackets and one line per argument make blanks, an empty argument and a split one visible.
    site.write("args.sh", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\nid -u\n");
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    // Exists only if a shell ran one of the two touch arguments.
    const std::string marker = site.dir + "/ran";
    const std::vector<string> arguments = {"two words", "; touch " + string(marker.c_str()),
                                           "$(touch " + string(marker.c_str()) + ")", "'q'", ""};
    VarnokTarvProcess child(string(program.c_str()), arguments);
    ASSERT_TRUE(child.idsKnown());
    Event ended;
    ASSERT_GT(child.run(&ended), 0);
    std::string output;
    readChildOutput(child, 132, [&output](const char *piece) { output += piece; });
    ASSERT_TRUE(child.waitForExit(0));
    EXPECT_EQ(child.waitStatus(), 0);
    // Five arguments give five bracketed lines, the empty one as [], and the user id 0 follows.
    EXPECT_EQ(output, "[two words]\n[; touch " + marker + "]\n[$(touch " + marker +
                          ")]\n['q']\n[]\n0\n");
    EXPECT_NE(access(marker.c_str(), F_OK), 0);

    // An unknown user: nothing is started.
    VarnokTarvProcess unknown(string(program.c_str()), {}, string("no-such-user-here"));
    EXPECT_FALSE(unknown.idsKnown());
    // A negative error number here, against the positive value of a successful start above.
    EXPECT_EQ(unknown.run(&ended), -EINVAL);
}

}  // namespace
