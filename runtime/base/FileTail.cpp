/*
 * Reads one window at the end of a file with pread, then walks back through it from newline to
 * newline and returns the lines in file order.
 */
#include "runtime/base/FileTail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace FileTail {

bool lastLines(const string &path, int count, size_t windowBytes, std::vector<std::string> &out) {
    out.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        // close may change errno, which the caller reads for the reason.
        int saved = errno;
        ::close(fd);
        errno = saved;
        return false;
    }
    // Anything but a regular file counts as empty: true, with no lines.
    const off_t size = S_ISREG(st.st_mode) ? st.st_size : 0;
    const off_t start = size > static_cast<off_t>(windowBytes) ? size - windowBytes : 0;
    std::string text(static_cast<size_t>(size - start), '\0');
    size_t got = 0;
    while (got < text.size()) {
        ssize_t n = ::pread(fd, &text[got], text.size() - got, start + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int saved = errno;
            ::close(fd);
            errno = saved;
            return false;
        }
        if (n == 0) break;  // the file got shorter meanwhile
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    text.resize(got);
    // A window that begins inside a line leaves that line out.
    size_t from = 0;
    if (start > 0) {
        size_t newline = text.find('\n');
        // Without a newline the window lies inside one long line, and nothing is returned.
        from = newline == std::string::npos ? text.size() : newline + 1;
    }
    // The lines, last first, until count are found.
    size_t end = text.size();
    if (end > from && text[end - 1] == '\n') --end;
    std::vector<std::string> backwards;
    // For "a\nb\n" and count 1, end drops from 4 to 3, the newline at 1 gives begin 2, and the
    // line is "b".
    while (count > 0 && static_cast<int>(backwards.size()) < count && end > from) {
        size_t newline = text.rfind('\n', end - 1);
        size_t begin = newline == std::string::npos || newline < from ? from : newline + 1;
        std::string line = text.substr(begin, end - begin);
        if (line.size() > kLineLimit) line.resize(kLineLimit);
        backwards.push_back(std::move(line));
        if (begin == from) break;
        // Steps onto the newline before this line, which the next search excludes.
        end = begin - 1;
    }
    out.assign(backwards.rbegin(), backwards.rend());
    return true;
}

}  // namespace FileTail
