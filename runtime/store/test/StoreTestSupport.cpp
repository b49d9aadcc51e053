/*
 * Gives the store tests their surroundings: directories and mounts that go away with their
 * objects, a way to use up a file system, and jobs of a known size. Failures in setup are not
 * thrown but left in the object's state, so a test must look at path() or mounted() first.
 */
#include "StoreTestSupport.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "runtime/model/Job.h"
#include "runtime/model/Step.h"

TempDir::TempDir() {
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tarvex-store-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer ending in NUL. On
    // failure path_ stays empty.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) path_ = buf.data();
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_.c_str(), ec);
}

SmallFileSystem::SmallFileSystem(const char *size) {
    std::string options = std::string("size=") + size;
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0) {
        mounted_ = true;
    } else {
        why_ = std::string("mounting a tmpfs is not permitted here: ") + std::strerror(errno);
    }
}

SmallFileSystem::~SmallFileSystem() {
    // This runs before dir_ is destroyed, so the directory is no longer a mount point when it is
    // removed. MNT_DETACH works even with files still open.
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
}

bool SmallFileSystem::fill(const char *name) {
    int fd = ::open(file(name).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0) return false;
    std::vector<char> block(4096, 'f');
    for (;;) {
        ssize_t n = ::write(fd, block.data(), block.size());
        if (n > 0) continue;
        // Only ENOSPC on a one-byte write counts as full; any other error answers false.
        bool full = n < 0 && errno == ENOSPC;
        if (full && block.size() > 1) {
            block.resize(block.size() / 2);  // the last bytes go in smaller pieces
            continue;
        }
        ::close(fd);
        return full;
    }
}

Job *makeJob(int number, int steps, int messageBytes) {
    Job *job = Job::createJob();
    job->setScheddHost("store.test");
    job->setNumber(number);
    for (int i = 0; i < steps; ++i) {
        Step *step = Step::createStep();
        step->setNumber(i);
        step->messages(string(std::string(static_cast<size_t>(messageBytes), 'a' + i % 26)));
        job->addStep(step);
    }
    return job;
}

std::string readWholeFile(const string &path) {
    std::ifstream in(path.c_str(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
