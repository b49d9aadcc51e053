/*
 * Runs the zquserproxy program as a child process and talks to it over its standard descriptors.
 * spawnChild must succeed first, since it creates the streams that giveChildIdentity, childIsReady
 * and receiveAck use. giveChildIdentity then sends the job's credential and waits for the ready
 * flag, after which acknowledgements can be read. Failures add their message to errorText_, often
 * followed by the child's own explanation. childTermination stops the child and leaves the wait
 * for its exit to a separate thread, which holds a reference so that the object outlives the wait.
 */
#include "schedd/UserProxyProcess.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/base/Catalog.h"
#include "runtime/base/Log.h"
#include "runtime/config/Keyword.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/net/ConnectionStream.h"
#include "runtime/net/Socket.h"
#include "runtime/net/Transport.h"
#include "runtime/security/Administrator.h"
#include "runtime/security/Credential.h"
#include "runtime/sync/Thread.h"
#include "schedd/LmJob.h"

namespace {
constexpr const char *kProgram = "zquserproxy";
constexpr uint64_t kRefTrace = 0x200000000ULL;
constexpr uint64_t kProxyTrace = 0x800000000ULL;
// The catalogue set in which appendMessage looks up its message numbers.
constexpr int kSet = 56;
constexpr int kPeerVersion = 210;
constexpr unsigned kStreamBuffer = 4096;

string clusterText(Kw keyword) {
    ZqConfig *config = ZqConfig::current();
    ZqCluster *c = config ? config->cluster() : nullptr;
    return c ? c->stringValue(keyword) : string();
}

// The program runs as root with the user's credential in hand: only a
// regular file of root or the administrator that nobody else may change.
int checkProgram(const string &path) {
    struct stat st {};
    // lstat does not follow a symbolic link, so a link fails the regular-file test below even when
    // its target would pass. The answer is 0 or an errno value, which spawnChild reports.
    if (lstat(path.c_str(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return EACCES;
    if (st.st_uid != 0 && st.st_uid != ZelkorUid) return EACCES;
    return 0;
}

std::unique_ptr<ConnectionStream> streamOver(int fd, int timeoutMs) {
    Socket::setTimeouts(fd, timeoutMs, timeoutMs);
    auto s = std::make_unique<ConnectionStream>(std::make_unique<SocketTransport>(fd), kStreamBuffer);
    s->peerVersion = kPeerVersion;
    return s;
}
}  // namespace

UserProxyProcess::UserProxyProcess(const char *mode, LmJob *job, string &errorText)
    : errorText_(errorText), machineName_(Socket::localHostName()), mode_(mode ? mode : ""), job_(job) {
    // Without a cluster configuration bin is empty and the path becomes "/zquserproxy", which
    // checkProgram judges like any other.
    const string bin = clusterText(Kw::BIN);
    program_ = bin + "/" + kProgram;
}

UserProxyProcess::UserProxyProcess(ZqStream *transaction, const char *mode, LmJob *job,
                                   string &errorText, int kind)
    : UserProxyProcess(mode, job, errorText) {
    transaction_ = transaction;
    kind_ = kind;
}

UserProxyProcess::~UserProxyProcess() {
    // Standard error is kept as a bare descriptor, not wrapped in a stream like the other two, so
    // it is closed by hand.
    if (stderrFd_ >= 0) close(stderrFd_);
}

int UserProxyProcess::timeoutSeconds() {
    ZqConfig *config = ZqConfig::current();
    ZqCluster *c = config ? config->cluster() : nullptr;
    const int seconds = c ? static_cast<int>(c->intValue(Kw::SCALE_ACROSS_SCHEDULING_TIMEOUT)) : 0;
    // A missing cluster and a configured value of 0 or less both give 300 seconds, so callers
    // always get a positive time-out.
    return seconds > 0 ? seconds : 300;
}

void UserProxyProcess::appendMessage(int number, const char *fallback, ...) {
    va_list ap;
    va_start(ap, fallback);
    // The catalogue's text serves as the format, so the arguments of each call must match the
    // fallback's conversions in type and order, including the empty string for the leading %s.
    // Text is appended, which keeps earlier messages.
    errorText_ += string::vformat(Catalog::format(kSet, number, fallback), ap);
    va_end(ap);
}

void UserProxyProcess::logError(const char *operation) {
    dprintfx(D::ALWAYS, "(VARNOK) %s: %s", operation, errorText_.c_str());
}

void UserProxyProcess::appendExplanation() {
    string why;
    // The explanation is read from the child's stream, so this may run only where the child sends
    // one: after a ready flag or an acknowledgement of 0.
    if (fromChild_->route(why))
        errorText_ += why;
    else
        appendMessage(63, "%s7628-888 The Schedd on %s cannot read the error message from the zquserproxy child process.\n",
                      "", machineName_.c_str());
}

int UserProxyProcess::initialize() {
    // The child starts from the spawning thread's identity, which may be a
    // user's; the proxy needs root to take the credential it is given.
    if (seteuid(0) != 0) {
        // Ending the process here keeps the program from being run without root. _exit leaves out
        // the exit handlers and stream flushing inherited from the daemon.
        fprintf(stderr, "%s: Unable to SET_EFFECTIVE_ID(%d)\n", "UserProxyProcess::initialize", 0);
        _exit(-1);
    }
    return 0;
}

void UserProxyProcess::exec_failure() {
    fprintf(stderr, "%s: Error: exec of %s process failed, errno = %d.\n",
            "UserProxyProcess::exec_failure", program_.c_str(), errno);
}

int UserProxyProcess::spawnChild() {
    static const char *const fn = "int UserProxyProcess::spawnChild()";
    const std::vector<string> argv = {program_, string("-i"), mode_};
    const int unusable = checkProgram(program_);
    // pid holds either a process id or a negated errno, so a refused program and a failed open
    // share the error path below: EACCES becomes -EACCES here and is turned back by -pid for the
    // message.
    int pid = -unusable;
    if (unusable == 0) {
        exitEvent_ = std::make_unique<Event>();
        setSocketPipes();
        pid = open(exitEvent_.get(), program_.c_str(), argv);
    }
    if (pid < 0) {
        char text[128] = {};
        appendMessage(59, "%s7628-884 The Schedd on %s cannot spawn the process to call %s, errno = %d [%s].\n", "",
                      machineName_.c_str(), program_.c_str(), -pid, strerror_r(-pid, text, sizeof text));
        logError(fn);
        return -2;
    }
    const int timeoutMs = timeoutSeconds() * 1000;
    // The pipe numbers are the child's descriptors: 0 is its standard input, which this side
    // writes; 1 and 2 are its output and error, which this side reads.
    toChild_ = streamOver(releasePipe(0), timeoutMs);
    fromChild_ = streamOver(releasePipe(1), timeoutMs);
    stderrFd_ = releasePipe(2);
    toChild_->encode();
    fromChild_->decode();
    // childIsReady reads its flag without skipping to a record first, so that step is done here;
    // receiveAck does its own.
    fromChild_->skiprecord();
    return 0;
}

int UserProxyProcess::giveChildIdentity() {
    static const char *const fn = "int UserProxyProcess::giveChildIdentity()";
    Credential *credential = job_ ? job_->credential() : nullptr;
    const string user = credential ? credential->userName() : string();
    dprintfx(kProxyTrace, "(VARNOK) %s: Writing user %s credential to zquserproxy child process.\n", fn,
             user.c_str());
    Element *element = credential;
    toChild_->encode();
    // A job without a credential fails here before anything is routed, and the message then
    // carries an empty user name. The record is ended before the ready flag is awaited, because
    // the child's answer depends on having the whole credential.
    if (!credential || !toChild_->route(element) || !toChild_->endofrecord(1)) {
        appendMessage(60, "%s7628-885 The Schedd on %s cannot write the user %s credentials to the zquserproxy child process.\n",
                      "", machineName_.c_str(), user.c_str());
        return -2;
    }
    dprintfx(kProxyTrace, "(VARNOK) %s: Reading ready to read list flag from zquserproxy process.\n", fn);
    return childIsReady() == 1 ? 0 : -2;
}

int UserProxyProcess::childIsReady() {
    dprintfx(kProxyTrace, "Receiving ready flag from zquserproxy child.\n");
    fromChild_->decode();
    int ready = 0;
    if (!fromChild_->route(ready)) {
        appendMessage(61, "%s7628-886 The Schedd on %s cannot read the ready flag from the zquserproxy child process.\n", "",
                      machineName_.c_str());
        return 0;
    }
    // Any value but 0 means ready. After a 0 the child's explanation comes next in the stream, so
    // it must be read before anything else.
    if (ready != 0) return 1;
    appendMessage(62, "%s7628-887 The zquserproxy child process cannot continue on %s.\n", "", machineName_.c_str());
    appendExplanation();
    return 0;
}

// Turns the child's acknowledgement into a result: -1 is passed on without a message, any other
// nonzero value gives 0, and both 0 and a failed read give -2. For example, an ack of 1 returns 0,
// while 0 with "copy" adds message 65 and the child's explanation and returns -2. Any word other
// than "copy" or "delete" adds the explanation alone.
int UserProxyProcess::receiveAck(const char *what) {
    fromChild_->decode();
    int ack = 0;
    const bool read = fromChild_->skiprecord() && fromChild_->route(ack);
    dprintfx(kProxyTrace, "%s: received ack = %d from zquserproxy.\n", "int UserProxyProcess::receiveAck(const char*)",
             read ? ack : 0);
    if (!read) {
        appendMessage(64, "%s7628-889 The Schedd on %s cannot read the acknowledgement from the zquserproxy child process.\n",
                      "", machineName_.c_str());
        return -2;
    }
    if (ack == -1) return -1;
    if (ack != 0) return 0;
    const std::string word = what ? what : "";
    if (word == "copy")
        appendMessage(65, "%s7628-890 The zquserproxy child process of the Schedd on %s could not copy all files.\n", "",
                      machineName_.c_str());
    else if (word == "delete")
        appendMessage(69, "%s7628-894 The zquserproxy child process of the Schedd on %s could not delete all files.\n", "",
                      machineName_.c_str());
    appendExplanation();
    return -2;
}

void UserProxyProcess::childTermination() {
    static const char *const fn = "void UserProxyProcess::childTermination()";
    kill(SIGTERM);
    // The child's word on its standard error, for the caller to pass on.
    reportStdErr(stderrFd_, fn, 1, errorText_, timeoutSeconds() * 1000);
    // The waiting thread's reference is taken before the thread starts; otherwise the caller could
    // release the last one and delete the object while the thread still uses it.
    const int count = get_ref(fn);
    dprintfx(kRefTrace, "%s: User proxy process reference count incremented to %d\n", fn, count);
    const int rc = Thread::start(waitAndDeRef, this, "UserProxyProcess::waitAndDeRef");
    if (rc <= 0) {
        dprintfx(D::ALWAYS, "Cannot start new thread to de-reference UserProxyProcess object. rc = %d.\n", rc);
        // With no thread to give the reference back, it is released here. This may delete the
        // object, so only local values are used afterwards.
        const int left = rel_ref(fn);
        dprintfx(kRefTrace, "%s: User proxy process reference count decremented to %d\n", fn, left);
    }
}

void UserProxyProcess::waitAndDeRef(void *arg) {
    static const char *const fn = "static void UserProxyProcess::waitAndDeRef(void*)";
    auto *proxy = static_cast<UserProxyProcess *>(arg);
    if (proxy->exitEvent_ && proxy->pid() > 0) {
        // A child that ignores SIGTERM is killed once the time-out has
        // passed, so that this thread never waits for ever.
        if (!proxy->waitForExit(static_cast<long>(timeoutSeconds()) * 1000)) {
            proxy->kill(SIGKILL);
            proxy->waitForExit(0);
        }
    }
    // This may be the last reference, so the proxy must not be touched after it.
    const int left = proxy->rel_ref(fn);
    dprintfx(kRefTrace, "%s: User proxy process reference count decremented to %d\n", fn, left);
}

int UserProxyProcess::get_ref(const char *) {
    refLock_.p();
    const int count = ++refCount_;
    refLock_.v();
    return count;
}

// The lock is a member, so it is released before the object deletes itself. The count is copied
// under the lock, so only the caller that reached 0 deletes; a negative count means one release
// too many and stops the daemon.
int UserProxyProcess::rel_ref(const char *) {
    refLock_.p();
    const int count = --refCount_;
    refLock_.v();
    if (count < 0) abort();
    if (count == 0) delete this;
    return count;
}

// The count may have changed by the time the caller sees it, so it suits tracing, not decisions
// about lifetime.
int UserProxyProcess::display_ref() {
    refLock_.p();
    const int count = refCount_;
    refLock_.v();
    return count;
}
