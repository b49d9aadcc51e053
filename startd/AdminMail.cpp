// The mails to the administrators that go with draining the daemon: a
// status file that cannot be written, and a prolog or epilog that cannot
// be run after a reconfiguration.
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <string>

#include "runtime/base/Log.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/mail/LocalMailer.h"
#include "startd/Startd.h"

namespace {
constexpr uint64_t kJobFlow = 0x100000;
constexpr int kLogLines = 20;

// Gives the names separated by single blanks, such as "root admin", for the mail's recipient
// field. Without a configuration or a cluster the result is empty.
string administrators() {
    string recipients;
    ZqCluster *c = ZqConfig::current() ? ZqConfig::this_cluster : nullptr;
    if (!c) return recipients;
    for (const string &name : c->administrators()) {
        if (!recipients.empty()) recipients += " ";
        recipients += name;
    }
    return recipients;
}

// A failed mail is only logged, so the callers go on with what they do after it.
void sendMail(LocalMailer &mail) {
    if (mail.send() != 0) dprintfx(D::ALWAYS, "%s: The mail could not be sent.\n", programName());
}

// "/var/log/StartLog" gives "StartLog"; a path without a slash comes back whole, and one ending in
// a slash gives an empty name.
string baseName(const string &path) {
    const char *slash = std::strrchr(path.c_str(), '/');
    return slash ? string(slash + 1) : path;
}
}  // namespace

void Startd::handleIOerror() {
    // exchange() returns the old value, so of several threads meeting the error at once just one
    // sends the mail. The -1 selects the daemon's own log.
    if (!ioErrorMailed.exchange(true)) ioErrorMail(-1);
    dprintfx(D::ALWAYS, "%s: A status file cannot be written; no new step is started.\n", myName());
    // Set on each call, not only on the one that mails, so an error after a resume drains the
    // daemon again even though no second mail goes out.
    drained_ = true;
}

// A starterPid of -1 reports from the startd's log; another value names that starter's log, so
// 1234 adds ".1234" to the STARTER_LOG text. It only mails: the drained state the text announces
// is for the caller to set.
void Startd::ioErrorMail(int starterPid) {
    const string daemonLog = clusterText(Kw::STARTD_LOG);
    const string file = starterPid == -1
                            ? daemonLog
                            : clusterText(Kw::STARTER_LOG) + string::format(".%d", starterPid);
    const string base = baseName(file);
    const string machine = localMachineName();
    dprintfx(kJobFlow, "Reporting file I/O error to administrators.\n");
    LocalMailer mail;
    mail.initialize(administrators(), string(), string("Tarvex Problem\n"));
    mail.append_line("%s Error attempting to write a status file on \"%s\"\n", base.c_str(),
                     machine.c_str());
    mail.append_line("The %s daemon on \"%s\" is being drained.\n\n", programName(),
                     machine.c_str());
    // The log's tail is read here, with no shell and no temporary file.
    std::ifstream in(file.c_str());
    // An unreadable log does not hold back the mail: a note takes the place of the lines, and the
    // closing line follows in both cases.
    if (in) {
        std::deque<std::string> tail;
        for (std::string line; std::getline(in, line);) {
            // With at most 20 lines kept, the cut bounds the quoted part to 20 * 8192 = 163840
            // characters plus line ends.
            if (line.size() > 8192) line.resize(8192);
            tail.push_back(line);
            if (tail.size() > static_cast<size_t>(kLogLines)) tail.pop_front();
        }
        mail.append_line("*** The last %d lines of the \"%s\" logfile follow: ***\n\n", kLogLines,
                         base.c_str());
        // Log text goes through append() and not as the format of append_line(), where a percent
        // sign in a log line would be read as a directive.
        for (const std::string &line : tail) mail.append(string((line + "\n").c_str()));
    } else {
        dprintfx(D::ALWAYS, "Can't open %s, unable to append lines from %s\n", file.c_str(),
                 file.c_str());
        mail.append_line("Can't open %s, unable to append lines from %s\n", file.c_str(),
                         file.c_str());
    }
    mail.append_line("\n *** End of the last %d lines of the \"%s\" logfile ***\n\n", kLogLines,
                     base.c_str());
    sendMail(mail);
}

// kind is the word put before "file" in the text, and path is the file that failed. Like
// ioErrorMail() it leaves drained_ alone, so the caller must do the draining.
void Startd::PrologErrorMail(const char *kind, const string &path) {
    const string machine = localMachineName();
    dprintfx(kJobFlow, "Reporting %s access error to administrators.\n", kind);
    LocalMailer mail;
    mail.initialize(administrators(), string(), string("Tarvex Reconfig Problem\n"));
    mail.append_line("Error accessing %s file: \"%s\" on \"%s\"\n", kind, path.c_str(),
                     machine.c_str());
    mail.append_line("The %s daemon on \"%s\" is being drained.\n\n", programName(),
                     machine.c_str());
    // Each element is mailed as it stands, with its own line ends. Neighbouring literals without a
    // comma between them form one element, so a comma added or lost there changes where the text
    // is split.
    for (const char *line : {
             "Please verify that the prolog/epilog file indicated exists on this machine,\n",
             "that the file is in the correct directory, and that the directory and the \n",
             "file have the correct access permissions.  If the file is not going to be \n",
             "available on the machine, remove the specification in the the Tarv_config "
             "file.\n\n\n",
             "Once the prolog/epilog problem has been corrected, use the following  \n",
             "procedure to resume the startd: \n\n",
             "\texec:  zqrctl -h <host> reconfig.\n",
             "\tverify in all of the logs that there are no more errors - if any errors \n",
             "\t\tare found, the errors need to be fixed and the machine need to be "
             "reconfig-ed\n\n",
             "\tWhen reconfig has been executed with out any errors,\n\n",
             "\texec:  zqrctl -h <host> resume.\n",
         })
        mail.append(string(line));
    sendMail(mail);
}
