/*
 * Checks that descriptors handed to BackgroundClose get closed, by counting the entries of
 * /proc/self/fd before and after. The test gives it 300 unnamed temporary files and waits for the
 * count to fall back. It then forks, and the child reports through its exit status whether its own
 * copy was closed at once.
 */
#include "runtime/store/BackgroundClose.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "StoreTestSupport.h"

namespace {

int openDescriptors() {
    int count = 0;
    DIR *d = ::opendir("/proc/self/fd");
    if (!d) return -1;
    while (dirent *e = ::readdir(d))
        if (e->d_name[0] != '.') ++count;
    ::closedir(d);
    return count - 1;  // the listing's own
}

// Every descriptor given is closed, also when more come at once than are
// held back; a child of fork, which has no closing thread, closes at once.
TEST(BackgroundClose, EveryDescriptorGivenIsClosed) {
    TempDir dir;
    const int before = openDescriptors();
    ASSERT_GT(before, 0);
    std::vector<int> given;
    for (int i = 0; i < 300; ++i) {
        int fd = ::open(dir.path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "removed", 7), 7);
        given.push_back(fd);
    }
    ASSERT_EQ(BackgroundClose::start(), 0);
    for (int fd : given) BackgroundClose::close(fd);
    int now = openDescriptors();
    // The closing may finish after close returns, so the count is polled, with at most 10000
    // sleeps of 1 ms.
    for (int i = 0; i < 10000 && now > before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        now = openDescriptors();
    }
    EXPECT_EQ(now, before);

    int fd = ::open(dir.path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // F_GETFD gives -1 for a closed descriptor, and _exit skips the exit handlers copied from
        // the parent.
        BackgroundClose::close(fd);
        ::_exit(::fcntl(fd, F_GETFD) == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(fd);
}

}  // namespace
