/*
 * Reads and writes the small system files that describe the machine's CPUs, below a root that
 * setRoots() can replace. readCpuDir() scans the CPU directory once into a CpuSnapshot, taking ids
 * from an earlier snapshot where it can, and cpuOnline() later judges an entry from it without
 * touching the files again. Failures come back as a Result with the errno beside it, so the caller
 * decides what to log. The roots are the only shared state, and they are copied under a mutex.
 */
#include "startd/CpuFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/base/Log.h"
#include "runtime/cpu/BitArray.h"
#include "runtime/security/EffectiveUser.h"

namespace CpuFiles {
namespace {
std::mutex rootsLock;
Roots current;

// A system file opened as given, never through a link or a FIFO: a
// regular file (sysfs and fixture files are) or -1 with errno set.
int openFile(const std::string &path, int flags) {
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the check below then turns away.
    // O_NOFOLLOW refuses a link only as the last part of the path; directories on the way may be
    // links.
    int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        // Set after close(), which could itself change errno.
        errno = EINVAL;
        return -1;
    }
    return fd;
}
}  // namespace

void setRoots(const Roots &roots) {
    std::lock_guard<std::mutex> guard(rootsLock);
    current = roots;
}

// Returns a copy, so callers work without the lock; two calls may differ if setRoots() runs in
// between.
Roots roots() {
    std::lock_guard<std::mutex> guard(rootsLock);
    return current;
}

std::string cpuDir() { return roots().sys + "/devices/system/cpu"; }
std::string nodeDir() { return roots().sys + "/devices/system/node"; }

bool listDir(const std::string &path, std::vector<std::string> &names, int &err) {
    names.clear();
    DIR *d = opendir(path.c_str());
    if (!d) {
        err = errno;
        return false;
    }
    while (dirent *e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    closedir(d);
    return true;
}

// One read of at most 256 bytes, cut at the first line end: "12\n" gives "12", and a longer line
// is truncated. An empty file gives NO_READ with err 0, which tells it from a failed read.
Result firstLine(const std::string &path, std::string &line, int &err) {
    line.clear();
    int fd = openFile(path, O_RDONLY);
    if (fd < 0) {
        err = errno;
        return NO_OPEN;
    }
    char buffer[256];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    err = n < 0 ? errno : 0;
    ::close(fd);
    if (n <= 0) return NO_READ;
    line.assign(buffer, static_cast<size_t>(n));
    size_t end = line.find('\n');
    if (end != std::string::npos) line.resize(end);
    return OK;
}

// NO_READ stands for a failed write here too. A failed close() counts as failure even if the byte
// was accepted, and err keeps the write's error when both fail.
Result writeByte(const std::string &path, char byte, int &err) {
    int fd = openFile(path, O_WRONLY);
    if (fd < 0) {
        err = errno;
        return NO_OPEN;
    }
    ssize_t n = ::write(fd, &byte, 1);
    err = n < 0 ? errno : 0;
    const bool closed = ::close(fd) == 0;
    if (!closed && err == 0) err = errno;
    return n == 1 && closed ? OK : NO_READ;
}

// Accepts a number followed by nothing but blanks or line ends: "12\n" gives 12, "12x" and an
// empty text are refused. value is left alone on failure.
bool parseDecimal(const std::string &text, int &value) {
    const char *s = text.c_str();
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    // long may be wider than int, so the range is tested before the cast: 2147483648 is refused
    // rather than wrapped.
    if (end == s || errno != 0 || v < -2147483647L - 1 || v > 2147483647L) return false;
    // No white space may lead: strtol skips it, a system file has none.
    if (*s == ' ' || *s == '\t') return false;
    while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') ++end;
    if (*end != '\0') return false;
    value = static_cast<int>(v);
    return true;
}

// "cpu12" with prefix "cpu" gives 12; "cpufreq" and plain "cpu" fail and leave value alone. Nine
// digits at most keep the number within an int. The prefix may stand anywhere in the name, so a
// caller that needs it at the start must check that itself.
bool numberAfter(const std::string &name, const char *prefix, int &value) {
    size_t at = name.find(prefix);
    if (at == std::string::npos) return false;
    std::string rest = name.substr(at + std::strlen(prefix));
    if (rest.empty() || rest.size() > 9 || rest.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::atoi(rest.c_str());
    return true;
}

namespace {
// The first bytes of a file below the directory dirFd.
Result readAt(int dirFd, const std::string &path, char *buffer, size_t size, ssize_t &got,
              int &err) {
    int fd = ::openat(dirFd, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        err = errno;
        return NO_OPEN;
    }
    got = ::read(fd, buffer, size);
    err = got < 0 ? errno : 0;
    ::close(fd);
    return got > 0 ? OK : NO_READ;
}

// The kernel's list of the online CPUs beside the cpu<k> directories
// ("0-3,8\n"), which answers for all of them in one read; false when the
// directory has none or it does not read as such a list.
bool readOnlineList(int dirFd, BitArray &online) {
    char buffer[4096];
    ssize_t got = 0;
    int err = 0;
    // A completely filled buffer may hold only part of the list, so it counts as no answer.
    if (readAt(dirFd, "online", buffer, sizeof buffer, got, err) != OK ||
        static_cast<size_t>(got) == sizeof buffer)
        return false;
    const std::string text(buffer, static_cast<size_t>(got));
    size_t at = 0;
    // Reads up to six digits from at and moves at only on success; a seventh digit makes it fail.
    auto number = [&](int &out) {
        size_t end = at;
        while (end < text.size() && end - at < 6 && text[end] >= '0' && text[end] <= '9') ++end;
        if (end == at || (end < text.size() && text[end] >= '0' && text[end] <= '9')) return false;
        out = std::atoi(text.substr(at, end - at).c_str());
        at = end;
        return true;
    };
    // For "0-3,8\n" the first round sets 0 to 3 and steps over the comma, the second sets 8, and
    // the line end stops the loop. A false return may leave some bits set, so online means
    // something only after true.
    while (at < text.size() && text[at] != '\n') {
        int first = 0, last = 0;
        if (!number(first)) return false;
        last = first;
        // The dash is skipped before number() runs; a dash without a number after it fails the
        // whole list.
        if (at < text.size() && text[at] == '-' && (++at, !number(last))) return false;
        if (last < first) return false;
        for (int cpu = first; cpu <= last; ++cpu)
            if (!online.set(cpu)) return false;
        if (at < text.size() && text[at] == ',') ++at;
        else if (at < text.size() && text[at] != '\n') return false;
    }
    // Some CPU is always online: an empty list is no answer.
    return text.size() - at <= 1 && online.count() > 0;
}
}  // namespace

CpuSnapshot readCpuDir(const CpuSnapshot *earlier) {
    CpuSnapshot snapshot;
    const std::string dir = cpuDir();
    // Opened as a descriptor first, so that readAt() can read relative to the very directory being
    // scanned. Once fdopendir() succeeds, closedir() closes it; until then it must be closed here.
    int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = dirFd >= 0 ? fdopendir(dirFd) : nullptr;
    if (!d) {
        snapshot.listErr = errno;
        if (dirFd >= 0) ::close(dirFd);
        return snapshot;
    }
    snapshot.listed = true;
    BitArray onlineList;
    const bool listsOnline = readOnlineList(dirFd, onlineList);
    while (dirent *e = readdir(d)) {
        CpuEntry entry;
        entry.name = e->d_name;
        if (entry.name.find("cpu") == std::string::npos) continue;
        numberAfter(entry.name, "cpu", entry.nameNumber);
        char buffer[256];
        ssize_t got = 0;
        const CpuEntry *before = nullptr;
        if (earlier && entry.nameNumber >= 0) before = earlier->byNumber(entry.nameNumber);
        int unused = 0;
        // An id is reused only if the same name was read before and its text was a number; this
        // saves one file read per CPU. An id that failed earlier is tried again.
        const bool known = before && before->name == entry.name && before->id == OK &&
                           parseDecimal(before->idLine, unused);
        if (known) {
            entry.id = OK;
            entry.idLine = before->idLine;
        } else {
            entry.id = readAt(dirFd, entry.name + "/physical_id", buffer, sizeof buffer, got,
                              entry.idErr);
        }
        if (entry.id == OK && !known) {
            entry.idLine.assign(buffer, static_cast<size_t>(got));
            size_t end = entry.idLine.find('\n');
            if (end != std::string::npos) entry.idLine.resize(end);
        }
        // The list answers for numbered entries without opening a file for each. Otherwise the
        // first byte of the entry's own online file is taken, or the error kept for cpuOnline().
        if (listsOnline && entry.nameNumber >= 0) {
            entry.online = OK;
            entry.onlineByte = onlineList.test(entry.nameNumber) ? '1' : '0';
        } else {
            entry.online =
                readAt(dirFd, entry.name + "/online", buffer, 1, got, entry.onlineErr);
            if (entry.online == OK) entry.onlineByte = buffer[0];
        }
        // size() before the push is the index this entry will get, and the name must be tested
        // before the move empties it. Names that merely contain "cpu" stay in entries but cannot
        // be found by number.
        if (entry.nameNumber >= 0 && entry.name.rfind("cpu", 0) == 0)
            snapshot.numbered[entry.nameNumber] = snapshot.entries.size();
        snapshot.entries.push_back(std::move(entry));
    }
    closedir(d);
    return snapshot;
}

// The pointer leads into entries, so it holds only as long as the snapshot lives and its entries
// are not changed.
const CpuEntry *CpuSnapshot::byNumber(int k) const {
    auto it = numbered.find(k);
    return it == numbered.end() ? nullptr : &entries[it->second];
}

bool cpuOnline(const CpuEntry &entry, const char *label, int cpu) {
    switch (entry.online) {
        case OK: break;
        case NO_OPEN:
            // A CPU that cannot be taken off line has no online file, so a missing one means on
            // line. Other errors are logged and count as off line.
            if (entry.onlineErr == ENOENT) return true;
            dprintfx(D::ALWAYS, "%s:Cannot open file %s. errno=%d.\n", label,
                     (cpuDir() + "/" + entry.name + "/online").c_str(), entry.onlineErr);
            return false;
        case NO_READ:
            dprintfx(D::ALWAYS, "%s:Cannot read file %s. errno=%d.\n", label,
                     (cpuDir() + "/" + entry.name + "/online").c_str(), entry.onlineErr);
            return false;
    }
    const bool on = entry.onlineByte == '1';
    dprintfx(D::GENERAL, on ? "%s:The cpu %d is ON line.\n" : "%s:The cpu %d is off line.\n",
             label, cpu);
    return on;
}

// Switches only when not already root and remembers whether that worked, so the destructor undoes
// just its own change. A nested AsRoot finds root in place and does nothing, leaving the outer one
// in force.
AsRoot::AsRoot() : switched_(geteuid() != 0 && EffectiveUser::setEuid(0) == 0) {}

AsRoot::~AsRoot() {
    if (switched_) EffectiveUser::unsetEuid();
}

}  // namespace CpuFiles
