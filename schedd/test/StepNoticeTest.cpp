// What a step's owner hears: mail by the notification setting (through a
// stand-in mail program that appends each mail to a file), the tracker
// program (a recording script run as the owner) and the grid log line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "runtime/mail/LocalMailer.h"
#include "runtime/security/Credential.h"
#include "schedd/LmDaemon.h"
#include "schedd/MailQueue.h"
#include "schedd/test/ScheddTestSupport.h"
#include "testing/LogCapture.h"

namespace {
using namespace schedd_test;
// References are taken and dropped under a label, and this one is also the label under which the
// job from makeJob is released.
constexpr const char *kLabel = "test";

// A file that does not exist reads as an empty string, which the tests use as the sign that
// nothing was mailed.
std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int countOf(const std::string &text, const std::string &part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

bool waitForFile(const std::string &path) {
    struct stat st;
    // This waits at most 2000 times 10 ms, about 20 seconds. The size is checked too, since the
    // shell creates the file when it opens the redirection, before the script has written its
    // line.
    for (int i = 0; i < 2000; ++i) {
        if (stat(path.c_str(), &st) == 0 && st.st_size > 0) return true;
        usleep(10000);
    }
    return false;
}

class StepNotice : public ::testing::Test {
  protected:
    void SetUp() override {
        installModel();
        dir = scratchDir("step-notice");
        // The script copies the mail from its input and adds an end line of its own. As it
        // appends, the number of end lines is the number of mails sent so far in the test.
        write("mail.sh", "#!/bin/sh\n{ cat; echo '<end of mail>'; } >> '" + dir + "/mail.out'\n");
        // The tracker leaves its user id and arguments in a file and prints one word to its
        // output, so the test can check both how it was called and that its output reaches the
        // log.
        write("tracker.sh", "#!/bin/sh\necho \"$(id -u) $*\" >> '" + dir +
                                "/tracker.out'\necho tracked\n");
        chmod((dir + "/mail.sh").c_str(), 0755);
        chmod((dir + "/tracker.sh").c_str(), 0755);
        LocalMailer::setMailProgram(string((dir + "/mail.sh").c_str()));
        job = makeJob("nhost", 4, {Step::STATE_RUNNING});
        job->setName("notice-job");
        auto *cred = new Credential;
        // The owner is root, which is why the tracker is expected to report user id 0.
        ASSERT_EQ(cred->getCredentials("root"), 0);
        job->credential(*cred);
        JobStep::Cursor at = nullptr;
        step = static_cast<LmStep *>(job->getFirstJobStep(at));
        step->stepVars().setNotifyUser("ann");
        // The record is made by hand around a step that belongs to the job, so TearDown releases
        // the record first and the job after it.
        record = new ScheddStep(step);
        record->get_stepRef(kLabel);
    }
    void TearDown() override {
        record->rel_stepRef(kLabel);
        job->rel_ref(kLabel);
        // The mail program is a static setting and would otherwise go on naming a script that the
        // next line deletes.
        LocalMailer::setMailProgram(string());
        EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
    }
    void write(const std::string &name, const std::string &text) {
        std::ofstream(dir + "/" + name, std::ios::trunc) << text;
    }
    std::string mails() {
        // Mail goes through a queue. Flushing it before reading means that an empty file stands
        // for no mail, not for one still on its way.
        MailQueue::instance().flush();
        return readFile(dir + "/mail.out");
    }

    std::string dir;
    LmJob *job = nullptr;
    LmStep *step = nullptr;
    ScheddStep *record = nullptr;
};

TEST(StepMailRules, TheNotificationSettingDecidesWhichEndingsMail) {
    // These are wait statuses: an exit code is in the second byte, so exit 3 is 768, and a signal
    // number is in the low bits. Setting 1 tells them apart, mailing for the signal but not for
    // the plain exit, unless the error argument is set.
    const int exit3 = 3 << 8, signal9 = 9;
    struct {
        int setting, mailId, state, code;
        bool error, mails;
    } cases[] = {
        {0, 1, Step::STATE_VACATED, 0, false, true},
        {1, 1, Step::STATE_COMPLETED, exit3, false, false},
        {1, 1, Step::STATE_COMPLETED, signal9, false, true},
        {1, 3, Step::STATE_REJECTED, 0, false, true},
        {1, 0, Step::STATE_REMOVED, 0, false, true},
        {1, 1, Step::STATE_NOT_RUN, 0, false, true},
        {1, 1, Step::STATE_COMPLETED, exit3, true, true},
        {4, 1, Step::STATE_VACATED, 0, false, false},
        {4, 1, Step::STATE_COMPLETED, exit3, false, true},
        {4, 1, Step::STATE_REMOVED, 0, false, false},
        {2, 3, Step::STATE_COMPLETED, 0, true, false},
        {3, 1, Step::STATE_COMPLETED, 0, false, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(LmDaemon::mailWanted(c.setting, c.mailId, c.state, c.code, c.error), c.mails)
            << "setting " << c.setting << " mail " << c.mailId << " state " << c.state
            << " code " << c.code << " error " << c.error;
}

TEST_F(StepNotice, ACompletedStepsMailSumsItUpWithItsTimes) {
    step->state(Step::STATE_COMPLETED);
    job->setSubmitTime(1700000000);
    step->setStartTime(1700000100);
    // 90061 seconds are 86400 + 3600 + 60 + 1, printed as 1 01:01:01. The real time therefore
    // counts from the submit time; counted from the start, 100 seconds later, it would be 1
    // 00:59:21.
    step->setCompletionTime(1700000000 + 90061);
    step->stepVars().notification = 0;
    LmDaemon::notifyUser(record, LmDaemon::MAIL_COMPLETION, Step::STATE_COMPLETED);
    const std::string mail = mails();
    EXPECT_EQ(countOf(mail, "<end of mail>"), 1);
    EXPECT_NE(mail.find("To: ann"), std::string::npos) << mail;
    EXPECT_NE(mail.find("Subject: notice-job"), std::string::npos) << mail;
    EXPECT_NE(mail.find("Tarvex Job Step: nhost.4.0"), std::string::npos) << mail;
    EXPECT_NE(mail.find("dispatched to run"), std::string::npos) << mail;
    EXPECT_NE(mail.find("Completed at: "), std::string::npos) << mail;
    EXPECT_NE(mail.find("               Real Time:   1 01:01:01\n"), std::string::npos) << mail;
    EXPECT_NE(mail.find("     Total Starter Time:   0 00:00:00\n"), std::string::npos) << mail;
}

TEST_F(StepNotice, MaximumRejectsMailsEvenOnErrorOnlyAndRemovedBeforeStartMailsNothing) {
    step->stepVars().notification = 1;
    record->rejectCount = 4;
    LmDaemon::notifyUser(record, LmDaemon::MAIL_MAX_REJECTS, Step::STATE_REMOVED);
    std::string mail = mails();
    EXPECT_EQ(countOf(mail, "<end of mail>"), 1);
    EXPECT_NE(mail.find("has been canceled because it has been rejected 4 time(s)"),
              std::string::npos)
        << mail;
    EXPECT_NE(mail.find("Please resubmit the job."), std::string::npos) << mail;
    // A step removed before it ran, and a job that asked for no mail.
    record->flags |= 0x8;
    LmDaemon::notifyUser(record, LmDaemon::MAIL_MAX_REJECTS, Step::STATE_REMOVED);
    // The flag is cleared again so that in the next call the job type alone must stop the mail.
    record->flags &= ~0x8;
    step->setJobType(3);
    LmDaemon::notifyUser(record, LmDaemon::MAIL_MAX_REJECTS, Step::STATE_REMOVED);
    // The file keeps the first mail, so a count of still 1 shows that neither of the two later
    // calls sent another.
    EXPECT_EQ(countOf(mails(), "<end of mail>"), 1);
}

TEST_F(StepNotice, ARunningStepRunsItsTrackerAsTheOwnerAndMailsNothing) {
    step->setTracker(string((dir + "/tracker.sh").c_str()));
    step->stepVars().notification = 0;
    LogCapture log(D::ALWAYS | D::JOBFLOW);
    LmDaemon::notifyUser(record, LmDaemon::MAIL_COMPLETION, Step::STATE_RUNNING);
    // The tracker runs on a thread of its own after notifyUser has returned, so the test has to
    // wait, first for the file and then for the log.
    ASSERT_TRUE(waitForFile(dir + "/tracker.out"));
    // The thread logs the output once the program has ended.
    for (int i = 0; i < 2000 && !log.has("\ttracked\n"); ++i) usleep(10000);
    EXPECT_EQ(readFile(dir + "/tracker.out"), "0 nhost.4.0  RUNNING 0\n");
    EXPECT_TRUE(log.has("Output from monitor program:\n"));
    EXPECT_TRUE(log.has("\ttracked\n"));
    EXPECT_EQ(mails(), "");
}

// Notification 0 and a tracker are both set, so only the kind of the job can explain that neither
// a mail nor the tracker's file appears.
TEST_F(StepNotice, AnInteractiveJobsStepHearsNothing) {
    job->setKind(Job::INTERACTIVE);
    step->setTracker(string((dir + "/tracker.sh").c_str()));
    step->stepVars().notification = 0;
    LmDaemon::notifyUser(record, LmDaemon::MAIL_COMPLETION, Step::STATE_COMPLETED);
    EXPECT_EQ(mails(), "");
    struct stat st;
    EXPECT_NE(stat((dir + "/tracker.out").c_str(), &st), 0);
}

TEST_F(StepNotice, TheGridLogGetsOneLinePerStateWithItsGridCode) {
    const std::string grid = dir + "/grid.log";
    step->stepVars().environment = {"GLOBUS_NOTIFY_USER=YES",
                                    string(("GLOBUS_LOG=" + grid).c_str())};
    // This is the wait status of exit code 2, which ends each expected line as ";2".
    step->setCompletionCode(2 << 8);
    // The casts give the list one element type, as the third state is a plain number.
    for (int state : {int(Step::STATE_COMPLETED), int(Step::STATE_PREEMPTED), 30})
        LmDaemon::writeGlobusLog(record, state);
    std::istringstream lines(readFile(grid));
    std::vector<std::string> codes;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(line.rfind("001;", 0), 0u) << line;
        EXPECT_NE(line.find(";nhost.4.0;"), std::string::npos) << line;
        // ";nhost.4.0;" is 11 characters long, so what remains is the grid code and the exit code,
        // such as "8;2" for the completed step.
        codes.push_back(line.substr(line.find(";nhost.4.0;") + 11));
    }
    EXPECT_EQ(codes, (std::vector<std::string>{"8;2", "16;2", "4;2"}));
    // None of these environments may add a line: no variables at all, notification switched off,
    // no log named, and a path that is not absolute. The file must still hold the three lines from
    // above.
    struct {
        std::vector<string> env;
    } none[] = {{{}},
                {{"GLOBUS_NOTIFY_USER=NO", string(("GLOBUS_LOG=" + grid).c_str())}},
                {{"GLOBUS_NOTIFY_USER=YES"}},
                {{"GLOBUS_NOTIFY_USER=YES", "GLOBUS_LOG=relative/grid.log"}}};
    LogCapture log(D::ALWAYS);
    for (const auto &c : none) {
        step->stepVars().environment = c.env;
        LmDaemon::writeGlobusLog(record, Step::STATE_COMPLETED);
    }
    EXPECT_EQ(countOf(readFile(grid), "\n"), 3);
    EXPECT_TRUE(log.has("Cannot open globus Tarvex log file for nhost.4.0.\n"));
    // A symbolic link is not followed.
    ASSERT_EQ(symlink(grid.c_str(), (dir + "/link.log").c_str()), 0);
    step->stepVars().environment = {"GLOBUS_NOTIFY_USER=YES",
                                    string(("GLOBUS_LOG=" + dir + "/link.log").c_str())};
    LmDaemon::writeGlobusLog(record, Step::STATE_COMPLETED);
    // The link leads to the real log, so a followed link would show as a fourth line.
    EXPECT_EQ(countOf(readFile(grid), "\n"), 3);
}

}  // namespace
