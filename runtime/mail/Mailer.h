// Mailer: a mail message being put together: recipients, the host they are
// at, a subject and a body of lines; the subclasses decide how it travels.
#pragma once

#include <vector>

#include "runtime/base/String.h"

class Mailer {
  public:
    virtual ~Mailer() = default;

    // recipients: names separated by white space or commas; host: where they
    // receive mail (empty: this machine's mail system decides); the
    // subject's trailing newline is dropped.
    virtual void initialize(const string &recipients, const string &host, const string &subject);
    // Appends formatted text to the body as it is (lines end where the text
    // has its newlines).
    void append_line(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    void append(const string &text);
    // Hands the message on; 0 when it was taken, -1 otherwise.
    virtual int send() = 0;

    // The addresses the message goes to: each recipient that is a plain
    // mail name (letters, digits and . _ % + - @, not beginning with "-"),
    // with "@host" added when a host was given and the name has none.
    // Other recipients are left out (and logged).
    std::vector<string> addresses() const;
    // The message as the mail program reads it: To and Subject headers, a
    // blank line and the body. Header texts carry no line breaks, so a
    // recipient or subject cannot add headers of its own.
    string message() const;

  protected:
    string recipients_;
    string host_;
    string subject_;
    string body_;
};
