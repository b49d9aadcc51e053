/*
 * Formats an entry into a fixed buffer, cutting long text, and sends it to syslog or appends it to
 * the file set by setErrorLogFile. One lock guards the path and the writing. The file is opened
 * anew for each entry, and syslog takes the entry when that fails.
 */
#include "runtime/base/ErrorLog.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "runtime/base/Log.h"

namespace {
std::mutex lock;
string path;
}  // namespace

void setErrorLogFile(const string &file) {
    std::lock_guard<std::mutex> guard(lock);
    path = file;
}

void QVDErrorLog(uint32_t id, const char *file, int line, const char *fmt, ...) {
    char text[2048];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // One line per entry, whatever the text ends with.
    size_t end = std::strlen(text);
    while (end > 0 && text[end - 1] == '\n') text[--end] = '\0';
    std::lock_guard<std::mutex> guard(lock);
    const int priority = id == ErrorLogId::kNotice ? LOG_NOTICE : LOG_ERR;
    if (path.empty()) {
        syslog(LOG_DAEMON | priority, "%s: 0x%08X %s:%d: %s", programName(), id, file, line, text);
        return;
    }
    char stamp[32] = "";
    time_t now = time(nullptr);
    tm local{};
    if (localtime_r(&now, &local)) strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    char entry[2300];
    int n = std::snprintf(entry, sizeof entry, "%s %s[%d]: 0x%08X %s:%d: %s\n", stamp, programName(),
                          static_cast<int>(getpid()), id, file, line, text);
    if (n <= 0) return;
    // snprintf returns the length it wanted: for 2400 only the 2299 bytes that fit are written.
    size_t length = static_cast<size_t>(n) < sizeof entry ? static_cast<size_t>(n) : sizeof entry - 1;
    // O_APPEND puts each entry at the file's current end. With O_NOFOLLOW a symbolic link as the
    // last path component fails to open, so the entry goes to syslog.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        syslog(LOG_DAEMON | priority, "%s: 0x%08X %s:%d: %s", programName(), id, file, line, text);
        return;
    }
    ssize_t written = write(fd, entry, length);
    (void)written;
    close(fd);
}
