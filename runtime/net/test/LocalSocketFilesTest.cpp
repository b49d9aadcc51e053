// The files behind local sockets: the directory a privileged listener
// keeps its sockets in is used only when it is private, and never has its
// mode changed; a socket file is made with its mode, never wider for a
// moment.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "runtime/net/ListenInfo.h"
#include "runtime/net/LocalPeer.h"
#include "runtime/net/Socket.h"

namespace {
class LocalSocketFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/local-socket-files-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string dir_;
};

struct Found {
    bool exists = false;
    mode_t mode = 0;
    uid_t uid = 0;
    bool link = false;
};

Found examine(const std::string &path) {
    struct stat st;
    Found f;
    if (lstat(path.c_str(), &st) != 0) return f;
    f.exists = true;
    f.link = S_ISLNK(st.st_mode);
    f.mode = st.st_mode & 07777;
    f.uid = st.st_uid;
    return f;
}

TEST_F(LocalSocketFiles, OnlyAPrivateDirectoryIsUsedAndNoneHasItsModeChanged) {
    if (geteuid() != 0) GTEST_SKIP() << "the other owner's directory needs root";
    const uid_t other = 65534;
    struct Case {
        const char *name;
        mode_t mode;     // 0: no directory there
        uid_t owner;     // of the directory
        bool link;       // the name is a link to such a directory
        bool used;
    } cases[] = {
        {"missing", 0, 0, false, true},
        {"own, 0700", 0700, 0, false, true},
        {"own, 0755", 0755, 0, false, true},
        {"own, 1777", 01777, 0, false, false},
        {"own, group-writable", 0770, 0, false, false},
        {"own, others may write", 0703, 0, false, false},
        {"another user's", 0700, other, false, false},
        {"a link to an own 0700 directory", 0700, 0, true, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_ + "/d" + std::to_string(n++);
        std::string real = path;
        if (c.link) {
            real = path + ".target";
            ASSERT_EQ(symlink(real.c_str(), path.c_str()), 0);
        }
        if (c.mode) {
            ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
            ASSERT_EQ(chmod(real.c_str(), c.mode), 0);
            ASSERT_EQ(chown(real.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        }
        int rc = LocalPeer::preparePrivateDirectory(path.c_str());
        if (c.used) {
            EXPECT_EQ(rc, 0);
        } else {
            EXPECT_LT(rc, 0);
        }
        Found found = examine(path);
        ASSERT_TRUE(found.exists);
        EXPECT_EQ(found.link, c.link);
        Found target = examine(real);
        EXPECT_EQ(target.mode, c.mode ? c.mode : 0700) << std::oct << target.mode;
        EXPECT_EQ(target.uid, c.owner);
    }

    // A privileged listener refuses to start in a directory others may write.
    const std::string open = dir_ + "/open";
    ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
    ASSERT_EQ(chmod(open.c_str(), 01777), 0);
    UnixListenInfo info((open + "/s.sock").c_str(), SOCK_STREAM);
    info.peerRule = LocalPeerRule::Privileged;
    EXPECT_LT(info.open(), 0);
    EXPECT_FALSE(examine(open + "/s.sock").exists);
    EXPECT_EQ(examine(open).mode, 01777u);
}

// The socket file has its mode from the moment it appears: nothing changes
// its attributes after bind made it (inotify would report IN_ATTRIB), and a
// umask that takes bits asked for only narrows it until it is widened.
TEST_F(LocalSocketFiles, ASocketFileIsMadeWithItsMode) {
    struct Case {
        const char *name;
        mode_t umask;
        mode_t mode;
        bool changedAfterBind;
    } cases[] = {
        {"umask 0, private socket", 0, 0600, false},
        {"umask 022, private socket", 022, 0600, false},
        {"umask 077, open socket", 077, 0666, true},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "s" + std::to_string(n++) + ".sock";
        const std::string path = dir_ + "/" + name;
        int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, dir_.c_str(), IN_CREATE | IN_ATTRIB), 0);
        mode_t saved = umask(c.umask);
        int fd = Socket::listenUnix(path.c_str(), SOCK_STREAM, c.mode);
        umask(saved);
        ASSERT_GE(fd, 0) << strerror(-fd);
        close(fd);
        EXPECT_EQ(examine(path).mode, c.mode) << std::oct << examine(path).mode;

        bool created = false, changed = false;
        alignas(inotify_event) char buf[4096];
        for (ssize_t got; (got = read(watch, buf, sizeof buf)) > 0;) {
            for (char *p = buf; p < buf + got;) {
                auto *e = reinterpret_cast<inotify_event *>(p);
                if (e->len && name == e->name) {
                    created = created || (e->mask & IN_CREATE);
                    changed = changed || (e->mask & IN_ATTRIB);
                }
                p += sizeof(inotify_event) + e->len;
            }
        }
        close(watch);
        EXPECT_TRUE(created);
        EXPECT_EQ(changed, c.changedAfterBind);
    }
}
}  // namespace
