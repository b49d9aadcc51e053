/*
 * Runs LocalMailer against a throwaway script that records its arguments and its standard input,
 * then compares the recordings with the expected text. The tests build a CaptureProgram, set the
 * mail program for the whole process and send through a new mailer. Since send() waits for the
 * child to exit, the recordings are complete when a test reads them. Destroying the CaptureProgram
 * restores the default program, so a setting does not leak into the next test.
 */
#include "runtime/mail/LocalMailer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A missing file reads as an empty string, so ran() has to check for the file itself.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A directory with a capture program: a script that writes its arguments,
// one per line, to args and copies its standard input to message. The
// mailer runs it directly (the kernel starts its interpreter); no shell is
// put between the mailer and the program.
class CaptureProgram {
  public:
    explicit CaptureProgram(int exitCode = 0) {
        std::string pattern = "/tmp/tarvex-mail-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        // mkdtemp writes the final name into its argument, so it needs a writable buffer with a
        // closing null.
        if (mkdtemp(buf.data())) dir_ = buf.data();
        std::ofstream script(program());
        script << "#!/bin/sh\n"
               << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << dir_ << "/args\n"
               << "cat > " << dir_ << "/message\n"
               << "exit " << exitCode << "\n";
        // Closing flushes the script and comes before the run, because the kernel refuses to
        // execute a file that is still open for writing.
        script.close();
        // A newly written file has no execute permission.
        chmod(program().c_str(), 0755);
    }
    ~CaptureProgram() {
        // With an error code, remove_all reports a failure here instead of throwing out of the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        LocalMailer::setMailProgram("");
    }
    std::string program() const { return dir_ + "/capture"; }
    std::string message() const { return slurp(dir_ + "/message"); }
    std::string args() const { return slurp(dir_ + "/args"); }
    // The script creates message even for empty input, so its presence shows that the program was
    // started.
    bool ran() const { return access((dir_ + "/message").c_str(), F_OK) == 0; }
    const std::string &dir() const { return dir_; }

  private:
    std::string dir_;
};

TEST(LocalMailer, TheDefaultProgramIsTheSendmailInterface) {
    LocalMailer::setMailProgram("");
    EXPECT_STREQ(LocalMailer::mailProgram().c_str(), "/usr/sbin/sendmail -oi -t");
}

TEST(LocalMailer, TheMessageReachesTheProgramOnItsStandardInput) {
    CaptureProgram capture;
    LocalMailer::setMailProgram(string(capture.program().c_str()) + " -oi -t");
    LocalMailer mail;
    // The blank after the last name must not produce an empty recipient, and the subject's newline
    // must not reach the header.
    mail.initialize("root admin2 ", "", "Tarvex Problem\n");
    mail.append_line("%s: 7628-780 An error occurred in %s.\n", "Tarv_schedd", "store");
    mail.append("Second line.\n\n");
    // Stops the test on failure, since the recordings would then mean nothing.
    ASSERT_EQ(mail.send(), 0);
    EXPECT_EQ(capture.message(),
              "To: root, admin2\n"
              "Subject: Tarvex Problem\n"
              "\n"
              "Tarv_schedd: 7628-780 An error occurred in store.\n"
              "Second line.\n\n");
    EXPECT_EQ(capture.args(), "-oi\n-t\n");
}

TEST(LocalMailer, RecipientsAtAHostGetItsName) {
    CaptureProgram capture;
    LocalMailer::setMailProgram(capture.program().c_str());
    LocalMailer mail;
    mail.initialize("alice,bob@elsewhere.example", "submit.example", "Job 12");
    // The body has no newline of its own; the one after "done" in the expected text comes from
    // message().
    mail.append_line("%s", "done");
    ASSERT_EQ(mail.send(), 0);
    EXPECT_EQ(capture.message(),
              "To: alice@submit.example, bob@elsewhere.example\nSubject: Job 12\n\ndone\n");
}

// Texts from jobs and peers end up in the headers: they cannot add headers
// of their own (a line break only separates names), names that are not
// plain mail names are left out, and nothing reaches a shell.
TEST(LocalMailer, HeaderTextsCannotAddHeaders) {
    CaptureProgram capture;
    std::string marker = capture.dir() + "/shell-ran";
    // A shell would run the touch and create the marker file. Split at blanks instead, the setting
    // gives the program two harmless-looking arguments, "$(touch" and the marker's path with ")".
    LocalMailer::setMailProgram(string(capture.program().c_str()) + " $(touch " + marker.c_str() +
                                ")");
    LocalMailer mail;
    // Splits into five names. "Bcc:" falls out for its colon and "-oQ/tmp" for its leading "-",
    // while the address between them stays as an ordinary, visible recipient.
    mail.initialize("user\nBcc: victim@example.com -oQ/tmp root", "",
                    "Subject line\r\nBcc: victim@example.com\n");
    mail.append("body\n");
    ASSERT_EQ(mail.send(), 0);
    // The subject's inner line break has two characters and becomes two blanks; the newline at its
    // end is dropped.
    EXPECT_EQ(capture.message(),
              "To: user, victim@example.com, root\n"
              "Subject: Subject line  Bcc: victim@example.com\n\nbody\n");
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the setting went through a shell";
    EXPECT_EQ(capture.args(), "$(touch\n" + marker + ")\n");
}

TEST(LocalMailer, FailuresAreReported) {
    struct Case {
        const char *what;
        int exitCode;
        const char *program;  // null: the capture program
        const char *recipients;
        // Whether the script is expected to have started, which tells a refusal by the program
        // from a failure before it.
        bool runs;
    } cases[] = {
        {"the program refuses the mail", 75, nullptr, "root", true},
        {"the program does not exist", 0, "/nonexistent/sendmail -t", "root", false},
        {"a program that is not an absolute path", 0, "sendmail -t", "root", false},
        {"no usable recipient", 0, nullptr, " -x @host \n", false},
    };
    for (const Case &c : cases) {
        // Built anew for each case, so no recording or setting carries over from the case before.
        CaptureProgram capture(c.exitCode);
        LocalMailer::setMailProgram(c.program ? string(c.program)
                                              : string(capture.program().c_str()));
        LocalMailer mail;
        // In the last case "-x" and "@host" are both left out, so send() gives up before it starts
        // a program.
        mail.initialize(c.recipients, "", "subject");
        mail.append("text\n");
        EXPECT_EQ(mail.send(), -1) << c.what;
        EXPECT_EQ(capture.ran(), c.runs) << c.what;
    }
}

}  // namespace
