// A thread that holds the global thread control and then waits (for its
// peer's bytes, for room to write, for stable storage) gives the control up
// before it waits and does not take it back when the wait ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/net/Socket.h"
#include "runtime/net/Transport.h"
#include "runtime/net/test/ControlCheck.h"
#include "runtime/store/FileDesc.h"
#include "runtime/store/GroupCommit.h"
#include "runtime/sync/Semaphore.h"
#include "runtime/sync/Thread.h"

namespace {
using control_check::Blocking;
using control_check::expectControlGivenUpDuring;
using control_check::kBoundMs;

struct SocketPair {
    SocketPair() {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // Every wait here is bounded, also when the code under test fails.
        Socket::setTimeouts(fds[0], kBoundMs, kBoundMs);
        Socket::setTimeouts(fds[1], kBoundMs, kBoundMs);
    }
    ~SocketPair() { close(fds[1]); }  // fds[0] belongs to the transport
    int fds[2] = {-1, -1};
};

struct ReadFromSilentPeer : Blocking {
    SocketPair pair;
    SocketTransport transport{pair.fds[0]};
    bool call() override {
        char c = 0;
        return transport.read(&c, 1) == 1 && c == 'x';
    }
    void unblock() override { EXPECT_EQ(::write(pair.fds[1], "x", 1), 1); }
};

struct WriteToPeerThatDoesNotRead : Blocking {
    static constexpr size_t kBytes = 4 << 20;  // far beyond the socket buffers
    SocketPair pair;
    SocketTransport transport{pair.fds[0]};
    std::vector<char> bytes = std::vector<char>(kBytes, 'y');
    bool call() override {
        return transport.write(bytes.data(), static_cast<long>(bytes.size())) ==
               static_cast<long>(bytes.size());
    }
    void unblock() override {
        std::vector<char> sink(64 << 10);
        size_t got = 0;
        while (got < kBytes) {
            ssize_t n = ::read(pair.fds[1], sink.data(), sink.size());
            ASSERT_GT(n, 0);
            got += static_cast<size_t>(n);
        }
    }
};

// The blocking sync runs once; later syncs answer at once.
struct HeldSync {
    Event release;
    std::atomic<int> runs{0};
    Event entered;
    int operator()() {
        if (runs++ == 0) {
            entered.do_post(1);
            int v = 0;
            release.timedWait(kBoundMs, &v);
        }
        return 0;
    }
};

struct RunTheGroupSync : Blocking {
    GroupCommit commit;
    std::mutex lock;
    HeldSync sync;
    bool call() override {
        std::unique_lock<std::mutex> hold(lock);
        uint64_t seq = commit.noteWrite();
        return commit.waitDurable(hold, seq, [this] { return sync(); });
    }
    void unblock() override { sync.release.do_post(1); }
};

// Another writer (without the control) runs the sync; this one waits for
// it and then for the next one, which covers its write.
struct WaitBehindAnotherWritersSync : RunTheGroupSync {
    int other = 0;
    std::atomic<bool> otherOk{false};
    WaitBehindAnotherWritersSync() {
        ThreadAttrs attrs;
        attrs.detached = false;
        other = Thread::start(attrs, otherWriter, this, "OtherWriter");
        EXPECT_GT(other, 0);
        int v = 0;
        EXPECT_TRUE(sync.entered.timedWait(kBoundMs, &v));
    }
    ~WaitBehindAnotherWritersSync() override {
        sync.release.do_post(1);
        Thread::join(other);
        EXPECT_TRUE(otherOk);
    }
    static void otherWriter(void *p) {
        auto *self = static_cast<WaitBehindAnotherWritersSync *>(p);
        self->otherOk = self->RunTheGroupSync::call();
    }
};

struct Case {
    const char *name;
    std::unique_ptr<Blocking> (*make)();
};

template <class T>
std::unique_ptr<Blocking> make() {
    return std::make_unique<T>();
}

const Case kCases[] = {
    {"a read from a silent peer", make<ReadFromSilentPeer>},
    {"a write to a peer that does not read", make<WriteToPeerThatDoesNotRead>},
    {"running the group sync", make<RunTheGroupSync>},
    {"waiting behind another writer's sync", make<WaitBehindAnotherWritersSync>},
};

TEST(ControlRelease, AWaitGivesTheControlUpAndDoesNotTakeItBack) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Blocking> blocking = c.make();
        expectControlGivenUpDuring(*blocking);
    }
}

TEST(ControlRelease, AFileOrDirectorySyncGivesTheControlUp) {
    char dir[] = "/tmp/control-sync-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    string path = string(dir) + "/file";
    auto file = FileDesc::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->write("z", 1), 1);
    struct Sync {
        const char *name;
        int (*run)(FileDesc &f, const char *path);
    } const syncs[] = {
        {"a file", [](FileDesc &f, const char *) { return f.sync(); }},
        {"its directory", [](FileDesc &, const char *p) { return syncDirectoryOf(p); }},
    };
    for (const Sync &s : syncs) {
        SCOPED_TRACE(s.name);
        Thread::gainControl();
        EXPECT_EQ(s.run(*file, path.c_str()), 0);
        EXPECT_FALSE(Thread::holdsControl());
        Thread::loseControl();
    }
    EXPECT_EQ(file->close(), 0);
    EXPECT_EQ(removeFile(path.c_str()), 0);
    EXPECT_EQ(rmdir(dir), 0);
}
}  // namespace
