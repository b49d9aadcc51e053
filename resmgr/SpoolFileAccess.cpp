#include "resmgr/SpoolFileAccess.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "runtime/store/FileDesc.h"

namespace SpoolFileAccess {

bool readWholeFile(const string &path, std::vector<char> &out, size_t limit, bool *missing) {
    if (missing) *missing = false;
    std::unique_ptr<FileDesc> f = FileDesc::open(path.c_str(), O_RDONLY);
    if (!f) {
        if (missing) *missing = errno == ENOENT;
        return false;
    }
    char chunk[65536];
    for (;;) {
        long n = f->read(chunk, sizeof chunk);
        if (n < 0) return false;
        if (n == 0) return true;
        if (out.size() + static_cast<size_t>(n) > limit) return true;  // read what fits
        out.insert(out.end(), chunk, chunk + n);
    }
}

bool lockWholeFile(int fd, short type) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    fl.l_pid = getpid();
    return fcntl(fd, F_SETLK, &fl) == 0;
}

}  // namespace SpoolFileAccess
