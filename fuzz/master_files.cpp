// The files the master reads lines from (a daemon's log for an obituary, a
// version file), written with the input: every line it keeps is a line of
// the file, cut at the limit, and at most as many as asked for.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "master/LogTail.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::quietLog();
    char path[] = "/tmp/fuzz-master-files-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return 0;
    if (write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        unlink(path);
        return 0;
    }
    close(fd);
    const int count = size > 0 ? data[0] % 32 : 0;
    std::deque<std::string> tail;
    if (!lastLines(string(path), count, tail)) abort();
    if (static_cast<int>(tail.size()) > count) abort();
    for (const std::string &line : tail)
        if (line.size() > 8191 || line.find('\n') != std::string::npos) abort();
    std::string first;
    if (firstLine(string(path), first) && first.size() > 8191) abort();
    unlink(path);
    return 0;
}
