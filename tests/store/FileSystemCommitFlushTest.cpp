// A sync of the file system answers for bytes on the disk, not in the
// disk's volatile cache: every write the sync issued is followed by a
// flush of the cache before it answers. Without a journal, the file
// system's own sync flushes before it writes the new files' inodes; the
// block layer's requests show it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "QueueTestDir.h"
#include "runtime/store/FileSystemCommit.h"
#include "testing/BlockTrace.h"

namespace {
using standin::BlockTrace;

class FileSystemCommitFlush : public QueueTestDir {
  protected:
    FileSystemCommitFlush() : QueueTestDir("flush") {}
};

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void writeNewFile(const std::string &path) {
    const std::string bytes(2048, 'x');
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(::close(fd), 0);
}

TEST_F(FileSystemCommitFlush, EveryWriteOfTheSyncIsFlushedBeforeItAnswers) {
    for (int i = 0; i < 4; ++i) writeNewFile(dir + "/job" + std::to_string(i));
    BlockTrace trace(dir);
    if (!trace.tracing()) GTEST_SKIP() << "perf cannot trace the block layer here";
    FileSystemCommit commit;
    const double begun = now();
    ASSERT_EQ(commit.makeDurable(string(dir.c_str())), 0);
    const double answered = now();
    const std::vector<BlockTrace::Request> requests = trace.stop();

    // The writes this process issued in the sync (the flusher threads write
    // the files' data; the syncing thread the metadata), each done when its
    // completion for the same sectors came.
    double lastWriteDone = 0;
    int writes = 0;
    for (size_t i = 0; i < requests.size(); ++i) {
        const BlockTrace::Request &w = requests[i];
        if (!w.issued || !w.write || w.flush || w.sectors == 0 || w.pid != getpid() ||
            w.seconds < begun || w.seconds > answered)
            continue;
        ++writes;
        for (size_t j = i + 1; j < requests.size(); ++j) {
            const BlockTrace::Request &c = requests[j];
            if (!c.issued && c.write && !c.flush && c.sector == w.sector &&
                c.sectors == w.sectors) {
                lastWriteDone = std::max(lastWriteDone, c.seconds);
                break;
            }
        }
    }
    if (writes == 0) GTEST_SKIP() << "the file system's own threads wrote for this sync";
    ASSERT_GT(lastWriteDone, 0) << "a write of the sync did not complete before it answered";
    bool flushedAfter = false;
    for (size_t i = 0; i < requests.size() && !flushedAfter; ++i) {
        const BlockTrace::Request &f = requests[i];
        if (!f.issued || !f.flush || f.seconds < lastWriteDone || f.seconds > answered) continue;
        for (size_t j = i + 1; j < requests.size(); ++j)
            if (!requests[j].issued && requests[j].flush && requests[j].seconds <= answered)
                flushedAfter = true;
    }
    EXPECT_TRUE(flushedAfter) << writes
                              << " writes of the sync were not followed by a flush of the "
                                 "disk's cache before it answered";
}
}  // namespace
