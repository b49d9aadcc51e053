/*
 * Follows one child of the starter from its setup to its end and hands the events to the JobMgr
 * according to the child's type. An end reported before listed() is held back and delivered by it,
 * so the manager's exit handling starts only for a listed process. A user environment prolog also
 * has a pipe, whose output readPipe() cuts into lines; its exit is passed on only after both the
 * process has ended and the pipe is finished, in either order. Signals go to the child's whole
 * process group where it leads one.
 */
#include "starter/StarterProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "runtime/base/Log.h"
#include "runtime/process/SingleThread.h"
#include "runtime/security/EffectiveUser.h"
#include "starter/JobMgr.h"
#include "starter/Starter.h"
#include "starter/StarterConfig.h"

namespace {
// The longest line a user environment prolog may write.
constexpr size_t kLineLimit = 65536;
// Four doublings lead from here to 65536, the largest size the buffer reaches.
constexpr size_t kFirstBuffer = 4096;
}  // namespace

StarterProcess::StarterProcess(int type, JobMgr *mgr, TaskInstance *instance)
    : type_(type), mgr_(mgr), instance_(instance) {}

// The descriptor is unregistered before it is closed, since its number may be given to another
// file right afterwards.
StarterProcess::~StarterProcess() {
    if (pipe_[0] >= 0) {
        SingleThread::unregisterFd(pipe_[0]);
        ::close(pipe_[0]);
    }
    if (pipe_[1] >= 0) ::close(pipe_[1]);
}

const string &StarterProcess::name() {
    // Indexed by type_, so the order must match the type values, with UE_EPILOG last. A type
    // outside the range keeps an empty name.
    static const char *const names[] = {
        "prolog", "user environment prolog", "check privilege program", "program", "task",
        "epilog", "user environment epilog"};
    if (name_.empty() && type_ >= 0 && type_ <= UE_EPILOG) name_ = names[type_];
    return name_;
}

int StarterProcess::initialize() {
    switch (type_) {
        case PROLOG:
        case EPILOG:
            return mgr_->initProlog();
        case CHECK_PRIV:
            return mgr_->initCheckPriv();
        default:
            return 0;
    }
}

int StarterProcess::execIt() {
    if (runsAsUser()) mgr_->runUserChild(this);
    return Process::execIt();
}

void StarterProcess::terminated() {
    if (!listed_) {
        endedUnlisted_ = true;
        return;
    }
    ended();
}

// The flag is cleared before ended() runs, so a held-back end is delivered once.
void StarterProcess::listed() {
    listed_ = true;
    if (endedUnlisted_) {
        endedUnlisted_ = false;
        ended();
    }
}

void StarterProcess::ended() {
    switch (type_) {
        case PROLOG:
            mgr_->prologExit(this);
            break;
        case UE_PROLOG:
            // If the pipe is still open, nothing more happens here, and readPipe() makes the call
            // when it reaches the end.
            exited_ = true;
            if (pipeAtEnd_) mgr_->uePrologExit(this);
            break;
        case CHECK_PRIV:
            mgr_->checkPrivExit(this);
            break;
        case PROGRAM:
            mgr_->masterTaskExit(this);
            break;
        case TASK:
            mgr_->taskExit(this);
            break;
        case EPILOG:
            mgr_->epilogExit(this);
            break;
        case UE_EPILOG:
            mgr_->ueEpilogExit(this);
            break;
        default:
            break;
    }
}

namespace {
// The beginning of a buffered line, as much as a log line shows of it.
string bufferHead(const std::vector<char> &buffer) {
    return string(buffer.data(), static_cast<int>(strnlen(buffer.data(), 64)));
}

// A frozen group is thawed first, so that the signal is taken at once.
void thawForSignal() {
    // Failures below are only logged; the signal is sent in any case.
    if (!StarterConfig::flag(Kw::PROCESS_TRACKING) || !Starter::theStarter) return;
    string path = StarterConfig::text(Kw::FREEZER_ROOT) +
                  string::format("/Tarv/%d/%d/freezer.state",
                                 static_cast<int>(Starter::theStarter->startdPid()),
                                 static_cast<int>(getpid()));
    int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        dprintfx(D::ALWAYS, "%s: Failed to open %s, errno=%d [%s]\n", programName(), path.c_str(),
                 errno, strerror(errno));
        return;
    }
    ssize_t rc = ::write(fd, "THAWED\n", 7);
    if (rc != 7)
        dprintfx(D::ALWAYS, "%s: Can not write THAWED to file %s, rc = %d, errno=%d [%s]\n",
                 programName(), path.c_str(), static_cast<int>(rc), errno, strerror(errno));
    ::close(fd);
    dprintfx(D::ALWAYS, "%s: write THAWED to file %s, return code %d\n", programName(),
             path.c_str(), static_cast<int>(rc));
}
}  // namespace

int StarterProcess::signalProcessGroup(int sig) {
    // Once the child is reaped, its pid may belong to an unrelated process, so it must not be
    // signalled any more.
    if (pid() <= 0 || reaped()) return -1;
    EffectiveUser::Scope root(0);
    thawForSignal();
    // A child that does not lead its own group is signalled alone, as no group bears its pid. In
    // both branches SIGCONT goes first, because a stopped process would not act on a signal such
    // as SIGTERM until continued; the result is that of the requested signal.
    if (getpgid(pid()) != pid()) {
        if (sig != SIGCONT) ::kill(pid(), SIGCONT);
        return ::kill(pid(), sig);
    }
    if (sig != SIGCONT) ::killpg(pid(), SIGCONT);
    return ::killpg(pid(), sig);
}

int StarterProcess::initPipe() {
    if (pipe2(pipe_, O_CLOEXEC) < 0) return -1;
    SingleThread::registerFd(pipe_[0], [this](int) { readPipe(); });
    return 0;
}

// The starter must give up its own write end: while it is open, the read end never reports end of
// file, and the prolog's exit would wait for it. The -1 keeps the destructor from closing it
// again.
void StarterProcess::closePipeWrite() {
    if (pipe_[1] >= 0) ::close(pipe_[1]);
    pipe_[1] = -1;
}

// Does one read per call and registers the descriptor again unless the pipe is finished. Between
// calls, buffer_ holds the used_ bytes of an unfinished line, followed by a null byte.
void StarterProcess::readPipe() {
    if (buffer_.empty()) {
        try {
            buffer_.resize(kFirstBuffer);
        } catch (const std::bad_alloc &) {
            // Nothing can be read: the output ends here, so that the
            // exit handling is not left waiting for it.
            dprintfx(D::ALWAYS, "%s Memory alloc error for pipe read: errno=%d [%s]\n",
                     Starter::step_id, ENOMEM, strerror(ENOMEM));
            dprintfx(D::ALWAYS, "%s Data in pipe will be ignored.\n", Starter::step_id);
            pipeAtEnd_ = true;
            SingleThread::unregisterFd(pipe_[0]);
            if (exited_) mgr_->uePrologExit(this);
            return;
        }
    }
    // Complete lines have been moved out, so a full buffer holds a single unfinished line. At
    // 32768 bytes doubling is still allowed (65536 is below 65538); at 65536 it is not, and a line
    // that fills 65535 bytes without a newline is dropped.
    if (used_ + 1 >= buffer_.size()) {
        bool grown = false;
        if (buffer_.size() * 2 < kLineLimit + 2) {
            try {
                buffer_.resize(buffer_.size() * 2);
                grown = true;
            } catch (const std::bad_alloc &) {
                // The buffer keeps its size; its text goes.
                dprintfx(D::ALWAYS, "%s Memory alloc error for pipe read: errno=%d [%s], ignored.\n",
                         Starter::step_id, ENOMEM, strerror(ENOMEM));
                dprintfx(D::ALWAYS,
                         "%s So this buffer cannot handle long lines (buffer length is %d).\n",
                         Starter::step_id, static_cast<int>(buffer_.size()));
                dprintfx(D::ALWAYS, "%s The data in buffer will be ignored: %s\n",
                         Starter::step_id, bufferHead(buffer_).c_str());
                used_ = 0;
                skipping_ = true;
                grown = true;
            }
        }
        if (!grown) {
            // Only the line's beginning is logged.
            dprintfx(D::ALWAYS,
                     "%s The line in pipe buffer is too long (exceeds line length limitation %d), "
                     "%s\n",
                     Starter::step_id, static_cast<int>(kLineLimit),
                     bufferHead(buffer_).c_str());
            dprintfx(D::ALWAYS, "%s The line will be ignored.\n", Starter::step_id);
            used_ = 0;
            // The rest of the long line goes with it.
            skipping_ = true;
        }
    }
    // One byte is left free for the null byte written below.
    ssize_t n = ::read(pipe_[0], buffer_.data() + used_, buffer_.size() - used_ - 1);
    if (n < 0 && errno == EINTR) {
        SingleThread::registerFd(pipe_[0], [this](int) { readPipe(); });
        return;
    }
    // An error other than EINTR ends the output just as end of file does, so the exit handling can
    // go on.
    if (n <= 0) {
        if (n < 0)
            dprintfx(D::ALWAYS, "%s Error from pipe read: errno=%d [%s]\n", Starter::step_id, errno,
                     strerror(errno));
        pipeAtEnd_ = true;
        SingleThread::unregisterFd(pipe_[0]);
        if (exited_) mgr_->uePrologExit(this);
        return;
    }
    used_ += static_cast<size_t>(n);
    buffer_[used_] = '\0';
    size_t start = 0;
    for (size_t i = 0; i < used_; ++i) {
        if (buffer_[i] != '\n') continue;
        // While skipping_ is set, the text up to the next newline is the rest of a dropped line;
        // that newline ends the skipping.
        if (!skipping_)
            mgr_->uePrologLine(string(buffer_.data() + start, static_cast<int>(i - start)));
        skipping_ = false;
        start = i + 1;
    }
    // Moves the unfinished rest to the front. From "A=1\nB=" the line "A=1" is delivered, start is
    // 4 and used_ becomes 2; a following "2\n" then completes "B=2".
    if (start > 0) {
        memmove(buffer_.data(), buffer_.data() + start, used_ - start);
        used_ -= start;
        buffer_[used_] = '\0';
    }
    if (used_ > 0 && !skipping_)
        dprintfx(D::ALWAYS, "%s Command data left in pipe buffer : %d %s\n", Starter::step_id,
                 static_cast<int>(used_), buffer_.data());
    SingleThread::registerFd(pipe_[0], [this](int) { readPipe(); });
}
