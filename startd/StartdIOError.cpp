// A status file that cannot be written: the daemon drains, so that no
// further step is accepted onto a disk that fails, and the administrators
// hear of it once (until the daemon is resumed), with the end of the log.
#include <cstring>
#include <deque>
#include <fstream>

#include "runtime/base/Log.h"
#include "runtime/config/Keyword.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/mail/LocalMailer.h"
#include "runtime/net/SemaphoreConfig.h"
#include "runtime/process/Fatal.h"
#include "runtime/sync/Thread.h"
#include "startd/Startd.h"

namespace {
constexpr int kMailLogLines = 20;

string administrators() {
    ConfigReadScope config("Startd: I/O error mail");
    string recipients;
    if (!ZqConfig::current() || !ZqConfig::this_cluster) return recipients;
    for (const string &name : ZqConfig::this_cluster->administrators()) recipients += name + " ";
    return recipients;
}

string baseName(const string &path) {
    const char *slash = std::strrchr(path.c_str(), '/');
    return string(slash ? slash + 1 : path.c_str());
}
}  // namespace

void Startd::handleIOerror() {
    int rc = Thread::start(&Startd::drainStartd, this, "Startd::drainStartd");
    if (rc < 0) {
        dprintfx(D::ALWAYS, "Can't start new thread to drain startd. rc = %d\n", rc);
        terminate(1);
    }
}

void Startd::drainStartd(void *self) {
    auto *d = static_cast<Startd *>(self);
    d->drain();
    // The mail waits for the mail program: never on the thread that met
    // the error.
    if (!d->ioErrorMailed_.exchange(true)) d->ioErrorMail();
}

void Startd::drain() {
    if (drained_.exchange(true)) return;
    dprintfx(D::ALWAYS, "%s: Drained; no step is started until it is resumed.\n", myName());
    reportSoon();
    starterTable_.postPrestarters(StarterTable::POST_KILL);
}

void Startd::ioErrorMail() {
    string logFile;
    form_logfilename(logFile);
    const string base = baseName(logFile);
    const string machine = localMachineName();
    dprintfx(0x100000, "Reporting file I/O error to administrators.\n");
    LocalMailer mail;
    mail.initialize(administrators(), string(), string("Tarvex Problem\n"));
    mail.append_line("%s Error attempting to write a status file on \"%s\"\n", base.c_str(),
                     machine.c_str());
    mail.append_line("The %s daemon on \"%s\" is being drained.\n\n", myName(), machine.c_str());
    // The end of the log is read here, not through a shell command that
    // would take the configured path as shell text.
    std::ifstream in(logFile.c_str());
    if (in) {
        std::deque<std::string> last;
        for (std::string line; std::getline(in, line);) {
            last.push_back(line);
            if (last.size() > kMailLogLines) last.pop_front();
        }
        mail.append_line("*** The last %d lines of the \"%s\" logfile follow: ***\n\n",
                         kMailLogLines, base.c_str());
        for (const std::string &line : last) mail.append_line("%s\n", line.c_str());
    } else {
        dprintfx(D::ALWAYS, "Can't open %s, unable to append lines from %s\n", logFile.c_str(),
                 logFile.c_str());
        mail.append_line("Can't open %s, unable to append lines from %s\n", logFile.c_str(),
                         logFile.c_str());
    }
    mail.append_line("\n *** End of the last %d lines of the \"%s\" logfile ***\n\n", kMailLogLines,
                     base.c_str());
    if (mail.send() != 0) dprintfx(D::ALWAYS, "%s: The mail could not be sent.\n", myName());
}
