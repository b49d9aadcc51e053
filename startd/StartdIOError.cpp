// A status file that cannot be written: the daemon drains, so that no
// further step is accepted onto a disk that fails, and the administrators
// hear of it once (until the daemon is resumed), with the end of the log.
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>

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
// Bounds both the lines kept in memory and the number named in the mail's heading and closing
// line.
constexpr int kMailLogLines = 20;

}  // namespace

// With administrators "adm1" and "adm2" the result is "adm1 adm2 "; before a configuration is read
// it is empty. The read hold ends with the return, so it does not last while a mail is being sent.
string Startd::administrators() {
    ConfigReadScope config("Startd: administrators' mail");
    string recipients;
    if (!ZqConfig::current() || !ZqConfig::this_cluster) return recipients;
    for (const string &name : ZqConfig::this_cluster->administrators()) recipients += name + " ";
    return recipients;
}

namespace {
// "/var/log/StartLog" gives "StartLog"; a path without a slash is returned whole.
string baseName(const string &path) {
    const char *slash = std::strrchr(path.c_str(), '/');
    return string(slash ? slash + 1 : path.c_str());
}
}  // namespace

// Clearing the flag lets the next run of drainStartd mail again.
void Startd::rearmErrorMails() {
    ioErrorMailed_ = false;
    badAdapters_.errorCleared();
}

void Startd::handleIOerror() { startDrainThread(&Startd::drainStartd); }

// Both drain bodies start here. The drain runs on its own thread, so the caller goes on without
// waiting for it.
void Startd::startDrainThread(void (*body)(void *)) {
    int rc = Thread::start(body, this, "Startd::drainStartd");
    // A daemon that cannot drain would keep taking steps, so a failed start ends the process
    // instead.
    if (rc < 0) {
        dprintfx(D::ALWAYS, "Can't start new thread to drain startd. rc = %d\n", rc);
        terminate(1);
    }
}

void Startd::drainStartdWithoutMail(void *self) { static_cast<Startd *>(self)->drain(); }

// Drains before mailing, so a slow mail program cannot delay the drain. The exchange tests and
// sets the flag in one step: of two errors arriving together, just one thread sees false and sends
// the mail.
void Startd::drainStartd(void *self) {
    auto *d = static_cast<Startd *>(self);
    d->drain();
    // The mail waits for the mail program: never on the thread that met
    // the error.
    if (!d->ioErrorMailed_.exchange(true)) d->ioErrorMail();
}

void Startd::drain() {
    // A true answer ends the call here, with no second message, report or kill.
    if (starterTable_.setGlobalStatus(StarterTable::STARTD_DRAINED)) return;
    dprintfx(D::ALWAYS, "%s: Drained; no step is started until it is resumed.\n", myName());
    // Asked for after the status is set, so the report that follows is made by a daemon already
    // drained.
    reportSoon();
    starterTable_.postPrestarters(StarterTable::POST_KILL);
}

namespace {
// Holds copies of the texts, since the mail thread can outlive the arguments PrologErrorMail was
// called with.
struct PrologMail {
    string kind, path, machine;
};

void sendPrologMail(void *arg) {
    // The thread owns the record from here on and frees it when it returns.
    std::unique_ptr<PrologMail> m(static_cast<PrologMail *>(arg));
    LocalMailer mail;
    // The administrators are looked up on this thread because the lookup takes a configuration
    // read hold, and the caller of PrologErrorMail already holds the configuration.
    mail.initialize(Startd::administrators(), string(), string("Tarvex Reconfig Problem\n"));
    mail.append_line("Error accessing %s file: \"%s\" on \"%s\"\n", m->kind.c_str(),
                     m->path.c_str(), m->machine.c_str());
    mail.append_line("The %s daemon on \"%s\" is being drained.\n\n", programName(),
                     m->machine.c_str());
    for (const char *line :
         {"Please verify that the prolog/epilog file indicated exists on this machine,\n",
          "that the file is in the correct directory, and that the directory and the \n",
          "file have the correct access permissions.  If the file is not going to be \n",
          "available on the machine, remove the specification in the the Tarv_config file.\n\n\n",
          "Once the prolog/epilog problem has been corrected, use the following  \n",
          "procedure to resume the startd: \n\n", "\texec:  zqrctl -h <host> reconfig.\n",
          "\tverify in all of the logs that there are no more errors - if any errors \n",
          "\t\tare found, the errors need to be fixed and the machine need to be reconfig-ed\n\n",
          "\tWhen reconfig has been executed with out any errors,\n\n",
          "\texec:  zqrctl -h <host> resume.\n"})
        mail.append(string(line));
    // A failed send is logged and not tried again.
    if (mail.send() != 0) dprintfx(D::ALWAYS, "%s: The mail could not be sent.\n", programName());
}
}  // namespace

void Startd::PrologErrorMail(const char *kind, const string &path) {
    dprintfx(0x100000, "Reporting %s access error to administrators.\n", kind);
    auto *m = new PrologMail{string(kind), path, localMachineName()};
    // Ownership of m passes to the thread only if the start succeeds; on failure no thread will
    // free it, so it is deleted here. The daemon carries on without the mail.
    if (Thread::start(&sendPrologMail, m, "Startd::PrologErrorMail") < 0) {
        dprintfx(D::ALWAYS, "%s: Cannot start a thread to mail the administrators.\n", myName());
        delete m;
    }
}

// Runs on the drain thread, called by drainStartd once the daemon is drained, and sends the mail
// itself without starting another thread.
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
    appendLogTail(mail);
    if (mail.send() != 0) dprintfx(D::ALWAYS, "%s: The mail could not be sent.\n", myName());
}

// Adds to a mail the caller has already initialized and will send. A log that cannot be opened
// costs only the lines: the mail then says so and still gets its closing line.
void Startd::appendLogTail(LocalMailer &mail) {
    string logFile;
    form_logfilename(logFile);
    const string base = baseName(logFile);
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
        // The log line goes in as an argument, never as the format, so a percent sign in it stays
        // plain text.
        for (const std::string &line : last) mail.append_line("%s\n", line.c_str());
    } else {
        dprintfx(D::ALWAYS, "Can't open %s, unable to append lines from %s\n", logFile.c_str(),
                 logFile.c_str());
        mail.append_line("Can't open %s, unable to append lines from %s\n", logFile.c_str(),
                         logFile.c_str());
    }
    mail.append_line("\n *** End of the last %d lines of the \"%s\" logfile ***\n\n", kMailLogLines,
                     base.c_str());
}
