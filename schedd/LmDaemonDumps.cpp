// The diagnostic dumps of a reconfiguration. They are written as root to
// fixed names: each goes to a new temporary file (O_EXCL|O_NOFOLLOW, so a
// planted file or link is never written through) that is renamed over
// the name, which replaces a link rather than following it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include "runtime/base/Log.h"
#include "schedd/LmDaemon.h"
#include "schedd/LmStep.h"
#include "schedd/ScheddStep.h"

namespace {
constexpr uint64_t kDumps = 0x400000;

bool dumpsOn() {
    std::shared_ptr<Printer> printer = Printer::defPrinter();
    return printer && (printer->debugFlags() & kDumps);
}

// Writes text to path through a temporary file; false when it could not.
bool replaceFile(const char *path, const string &text) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        string temp = string::format("%s.%d.%d", path, static_cast<int>(getpid()), attempt);
        int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) break;
        const char *p = text.c_str();
        size_t left = static_cast<size_t>(text.length());
        bool ok = true;
        while (ok && left > 0) {
            ssize_t n = write(fd, p, left);
            if (n < 0 && errno == EINTR) continue;
            ok = n > 0;
            if (ok) p += n, left -= static_cast<size_t>(n);
        }
        ok = close(fd) == 0 && ok;
        if (ok && rename(temp.c_str(), path) == 0) return true;
        int error = errno;
        unlink(temp.c_str());
        errno = error;
        break;
    }
    dprintfx(D::ALWAYS, "%s: Cannot write %s: %s.\n", "LmDaemon", path, strerror(errno));
    return false;
}
}  // namespace

void LmDaemon::print_Step(const char *path) {
    static const char *const label = "void LmDaemon::print_Step(char*)";
    if (!dumpsOn()) return;
    // The steps are printed under their own locks, after the walk.
    const std::vector<ScheddStep *> records = registry_.referencedSteps(label);
    if (records.empty()) return;
    std::ostringstream text;
    for (ScheddStep *record : records) {
        if (LmStep *step = record->step()) {
            Step::readLockStep(step, nullptr);
            step->printMe(text);
            Step::unlockStep(step, nullptr);
        } else {
            text << "Step " << record->stepId().c_str() << ": no step data\n";
        }
        text << "\n";
        record->rel_stepRef(label);
    }
    replaceFile(path, string(text.str().c_str()));
}

void LmDaemon::print_Reservation(const char *path) {
    static const char *const label = "void LmDaemon::print_Reservation(char*)";
    if (!dumpsOn()) return;
    dprintfx(D::LOCKS, "RES: %s: Attempting to get share of globalScheddReservationTreeLock, value = %d\n",
             label, globalScheddReservationTreeLock.value());
    globalScheddReservationTreeLock.pr();
    dprintfx(D::LOCKS, "RES: %s: Got share of globalScheddReservationTreeLock lock, value = %d\n",
             label, globalScheddReservationTreeLock.value());
    string text;
    int count = 0;
    SimpleVector<BT_Path::PList> walk(0, 5);
    for (Reservation *r = reservations_.locate_first(walk); r; r = reservations_.locate_next(walk)) {
        ++count;
        string buffer;
        text += r->to_string(buffer);
        text += "\n\n";
    }
    unlockScheddReservationTree(label);
    if (count > 0) replaceFile(path, text);
}
