/*
 * Replaces the shared-memory key line of a configuration file without ever leaving a half-written
 * file under its name. The old text is read, edited in memory by withShmKeyLine(), written to a
 * temporary file and renamed into place. Any failure up to the rename removes the temporary file
 * and throws a LoaderError pointer.
 */
#include "configurator/ShmKeyFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "configurator/ZqConfigToShm.h"
#include "runtime/base/Log.h"

namespace {
const char kKeyword[] = "TarvConfigShmKey";

bool writeAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        // write() may take only part of the text, so the loop goes on from done; an interrupted
        // call is repeated.
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The message uses errno, so callers must keep it intact up to this call.
[[noreturn]] void fail(const string &file, const char *what) {
    throw new LoaderError(string::format("%s: The key line cannot be written into %s: %s %s.\n",
                                         programName(), file.c_str(), what,
                                         std::strerror(errno)));
}

// Gives "." for "a.cfg", "/" for "/a.cfg" and "/etc" for "/etc/a.cfg".
std::string directoryOf(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}
}  // namespace

std::string withShmKeyLine(const std::string &text, int key) {
    std::string out = text;
    size_t at = out.find(kKeyword);
    if (at != std::string::npos) {
        size_t newline = out.find('\n', at);
        // The erased range includes the newline, so no blank line stays behind: "A", key line, "B"
        // becomes "A", "B", new key line.
        out.erase(at, newline == std::string::npos ? std::string::npos : newline - at + 1);
    }
    out += string::format("TarvConfigShmKey = %d\n", key).c_str();
    return out;
}

void writeShmKeyLine(int key, const string &file) {
    const std::string path = file.c_str();
    std::string text;
    struct stat st {};
    bool existed = false;
    // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOFOLLOW makes a symbolic link fail
    // to open, so it reads as empty.
    int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (in >= 0) {
        if (::fstat(in, &st) == 0 && S_ISREG(st.st_mode)) {
            existed = true;
            char buf[8192];
            for (ssize_t n; (n = ::read(in, buf, sizeof buf)) != 0;) {
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    text.clear();
                    break;
                }
                text.append(buf, static_cast<size_t>(n));
            }
        }
        ::close(in);
    }
    const std::string updated = withShmKeyLine(text, key);

    std::string temp = path + ".XXXXXX";
    int out = mkostemp(temp.data(), O_CLOEXEC);
    if (out < 0) fail(file, "mkstemp");
    // mkostemp creates the file with mode 0600, so the old mode and owner have to be put back
    // explicitly.
    const mode_t mode = existed ? (st.st_mode & 07777) : 0644;
    bool ok = writeAll(out, updated) && ::fchmod(out, mode) == 0 &&
              (!existed || ::fchown(out, st.st_uid, st.st_gid) == 0) && ::fsync(out) == 0;
    // close() stands first so that the descriptor is closed even after an earlier failure.
    ok = ::close(out) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        const int saved = errno;
        ::unlink(temp.c_str());
        errno = saved;
        fail(file, "write");
    }
    // Syncing the directory makes the rename itself durable; a failure here is ignored because the
    // new file is already in place.
    int dir = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}
