// LocalMailer: hands the message to this machine's mail program. The
// program is started directly (fork and execv, no shell) with its
// arguments from the mail-program setting and reads the message, headers
// first, on its standard input; the default program takes the recipients
// from the To header.
#pragma once

#include <vector>

#include "runtime/mail/Mailer.h"

class LocalMailer : public Mailer {
  public:
    static constexpr const char *kDefaultProgram = "/usr/sbin/sendmail -oi -t";

    // The mail program (an absolute path) and its arguments, separated by
    // blanks; an empty setting restores the default.
    static void setMailProgram(const string &commandLine);
    static string mailProgram();

    // 0 when the mail program read the whole message and exited with 0.
    int send() override;

  private:
    static std::vector<string> programArguments();
};
