/*
 * Holds recipients, host, subject and body as they were given and builds the mail text only on
 * request. message() takes its To line from addresses(), so a sender that checks addresses() first
 * sees the same list. initialize() empties the body, so it has to come before any appended text.
 */
#include "runtime/mail/Mailer.h"

#include <cstdarg>

#include "runtime/base/Log.h"

namespace {

bool mailNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '%' || c == '+' || c == '-' || c == '@';
}

bool plainMailName(const string &name) {
    // A leading "-" could pass for an option where a name becomes a program argument, and a
    // leading "@" leaves no user name.
    if (name.empty() || name[0] == '-' || name[0] == '@') return false;
    for (int i = 0; i < name.length(); ++i)
        if (!mailNameChar(name[i])) return false;
    return true;
}

// The text with every line break and control character made a blank.
string oneLine(const string &text) {
    string out;
    for (int i = 0; i < text.length(); ++i) {
        // Without the cast, bytes from 0x80 up could be negative where char is signed, and would
        // be blanked as control characters.
        unsigned char c = static_cast<unsigned char>(text[i]);
        out += (c < 0x20 || c == 0x7f) ? ' ' : text[i];
    }
    return out;
}

}  // namespace

void Mailer::initialize(const string &recipients, const string &host, const string &subject) {
    recipients_ = recipients;
    host_ = host;
    subject_ = subject;
    // Drops all trailing line ends, not just one.
    while (!subject_.empty() &&
           (subject_[subject_.length() - 1] == '\n' || subject_[subject_.length() - 1] == '\r'))
        subject_ = subject_.substr(0, subject_.length() - 1);
    body_.clear();
}

void Mailer::append_line(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    body_ += string::vformat(fmt, ap);
    va_end(ap);
}

void Mailer::append(const string &text) {
    body_ += text;
}

std::vector<string> Mailer::addresses() const {
    std::vector<string> out;
    // The host is put after an "@", so it must not contain one. An unusable host costs only the
    // names that need it: "alice" is left out, "bob@elsewhere" stays.
    bool hostUsable = host_.empty() || (plainMailName(host_) && host_.find('@') < 0);
    auto separator = [this](int at) {
        char c = recipients_[at];
        return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
    };
    int i = 0;
    while (i < recipients_.length()) {
        while (i < recipients_.length() && separator(i)) ++i;
        int start = i;
        while (i < recipients_.length() && !separator(i)) ++i;
        // Trailing separators end the list here instead of producing an empty name.
        if (i == start) break;
        string name = recipients_.substr(start, i - start);
        if (!plainMailName(name) || (!host_.empty() && name.find('@') < 0 && !hostUsable)) {
            dprintfx(D::ALWAYS, "Mailer: not a usable mail address, left out: \"%s\"\n",
                     oneLine(name).c_str());
            continue;
        }
        if (!host_.empty() && name.find('@') < 0) name += "@" + host_;
        out.push_back(name);
    }
    return out;
}

string Mailer::message() const {
    string text = "To: ";
    std::vector<string> to = addresses();
    for (size_t i = 0; i < to.size(); ++i) {
        if (i) text += ", ";
        text += to[i];
    }
    text += "\nSubject: " + oneLine(subject_) + "\n\n" + body_;
    // The text ends with a newline unless the body is empty, when the blank line after the headers
    // is already the end.
    if (!body_.empty() && body_[body_.length() - 1] != '\n') text += "\n";
    return text;
}
