/*
 * The silent printer and the scratch directory are each set up once, by a static initialiser on
 * first call, and later calls reuse them. Creating the directory also registers its removal at
 * exit. A failed directory creation or file write aborts the process.
 */
#include "fuzz/FuzzSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "runtime/base/Log.h"

namespace fuzz {
namespace {

class SilentPrinter : public Printer {
protected:
    void write(const char *, int) override {}
};

void removeScratch();

std::string makeScratch() {
    // A memory file system keeps the syncs the stores make cheap.
    std::string pattern = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    pattern += "/tarvex-fuzz-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    std::atexit(removeScratch);
    return name.data();
}

void removeScratch() {
    // With an error code, remove_all reports a failed removal without throwing filesystem_error
    // out of an exit handler.
    std::error_code ignored;
    std::filesystem::remove_all(scratchDir(), ignored);
}

}  // namespace

void quietLog() {
    static const bool installed = [] {
        Printer::setDefPrinter(new SilentPrinter);
        return true;
    }();
    (void)installed;
}

const std::string &scratchDir() {
    // Never destroyed: the exit handler that removes it runs after the
    // static destructors.
    static const std::string *dir = new std::string(makeScratch());
    return *dir;
}

void writeFile(const std::string &path, const void *data, size_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::perror(path.c_str());
        std::abort();
    }
    const char *at = static_cast<const char *>(data);
    // write may take fewer bytes than asked: 4 of 10 leaves 6 for the next pass. Size 0 skips the
    // loop, leaving the file empty.
    while (size > 0) {
        ssize_t n = ::write(fd, at, size);
        if (n <= 0) {
            std::perror(path.c_str());
            std::abort();
        }
        at += n;
        size -= static_cast<size_t>(n);
    }
    ::close(fd);
}

void writeFile(const std::string &path, const std::vector<char> &bytes) {
    writeFile(path, bytes.data(), bytes.size());
}

// The result is ignored, so a missing file is no error.
void removeFile(const std::string &path) { ::unlink(path.c_str()); }

}  // namespace fuzz
