// A child's standard error, copied to the log and to a caller's text.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "runtime/base/Log.h"
#include "runtime/process/Process.h"

namespace {
// The line passes through c_str() for both copies, so a zero byte in it ends what is logged and
// appended.
void emitLine(const std::string &line, const char *label, int toText, string &text) {
    dprintfx(D::ALWAYS, "%s: %s\n", label, line.c_str());
    if (toText) text += string((line + "\n").c_str());
}
}  // namespace

void Process::reportStdErr(int fd, const char *label, int toText, string &text, int timeoutMs) {
    if (fd < 0) return;
    std::string pending;
    size_t total = 0;
    char buffer[4096];
    while (total < kMaxStdErr) {
        pollfd p = {fd, POLLIN, 0};
        // The time-out starts afresh at each poll, so it limits silence and not the total time.
        const int ready = ::poll(&p, 1, timeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        // Shrinks the last read so that total never passes the cap: with 65000 bytes taken, at
        // most 536 more are asked for.
        const size_t want = std::min(sizeof buffer, kMaxStdErr - total);
        const ssize_t n = ::read(fd, buffer, want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += static_cast<size_t>(n);
        pending.append(buffer, static_cast<size_t>(n));
        // One read may hold several lines or part of one: "a\nb\nc" emits a and b and keeps c for
        // the next read.
        for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
            emitLine(pending.substr(0, end), label, toText, text);
    }
    if (!pending.empty()) emitLine(pending, label, toText, text);
}
