/*
 * Passes files through a real socket pair and checks the bytes, the returned counts and the
 * failures. On the wire a file is its length as a 64-bit number followed by its bytes, inside an
 * XDR record. One end sends, either with NetFile or with a helper that writes the length and bytes
 * by hand so that they can disagree. The other end must switch its stream to decoding and step to
 * the record before receiveFile reads from it.
 */
#include "runtime/store/NetFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <thread>

#include "StoreTestSupport.h"
#include "runtime/store/FileDesc.h"
#include "runtime/stream/ZqStream.h"

namespace {

// The tests send on fd[0] and receive on fd[1]. The destructor closes whichever ends are still
// open.
struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~SocketPair() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
    // Gives the receiver an end of stream. The -1 keeps the destructor from closing the same
    // number twice, when it might already belong to another file.
    void closeSender() {
        close(fd[0]);
        fd[0] = -1;
    }
};

std::string pattern(size_t n) {
    std::string s(n, '\0');
    // The first term alone repeats every 256 bytes. The second shifts it slowly, so a misplaced
    // block shows: byte 0 is 0, but byte 1024 is 1 and byte 65536 is 67.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
    return s;
}

// Sends a file of each size and receives it through a real socket; the copy
// is byte for byte the original and the count is its size.
TEST(NetFile, FilesOfEverySizeArriveWhole) {
    // XDR pads to multiples of four, so 3 and 65536 + 3 each need one byte of padding while 4 and
    // 65536 need none.
    const size_t sizes[] = {0, 1, 3, 4, 65536, 65536 + 3, 3 * 65536 + 1, 1 << 20};
    for (size_t size : sizes) {
        TempDir dir;
        std::string original = pattern(size);
        std::ofstream(dir.file("in").c_str(), std::ios::binary) << original;
        SocketPair sp;
        int64_t sent = -2;
        // Sending has its own thread because a large file can fill the socket's buffer, and the
        // sender then waits until the other end reads.
        std::thread sender([&] {
            auto file = FileDesc::open(dir.file("in").c_str(), O_RDONLY);
            auto s = NetRecordStream::overDescriptor(sp.fd[0]);
            NetFile nf("in", *file, *s);
            sent = nf.sendFile();
            // A second record after the file, to show the receiver stops at
            // the file's end.
            int marker = 4242;
            s->encode();
            s->route(marker);
            s->endofrecord(1);
        });
        auto out = FileDesc::open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        auto r = NetRecordStream::overDescriptor(sp.fd[1]);
        r->decode();
        // An XDR record stream has to be moved to its first record before anything can be decoded
        // from it.
        ASSERT_TRUE(r->skiprecord());
        NetFile nf("out", *out, *r);
        EXPECT_EQ(nf.receiveFile(), static_cast<int64_t>(size)) << size;
        EXPECT_EQ(nf.byteCount(), static_cast<int64_t>(size));
        int marker = 0;
        // Had receiveFile read past the file into this record, the marker would not come out as
        // 4242.
        EXPECT_TRUE(r->skiprecord());
        EXPECT_TRUE(r->route(marker));
        EXPECT_EQ(marker, 4242);
        // The sender's result may be read only after the join, as the thread writes it without a
        // lock.
        sender.join();
        EXPECT_EQ(sent, static_cast<int64_t>(size));
        out->close();
        EXPECT_EQ(readWholeFile(dir.file("out")), original) << size;
    }
}

// Writes the announced length and then only some of the bytes.
void sendTruncated(int fd, int64_t announced, size_t actual) {
    auto s = NetRecordStream::overDescriptor(fd);
    s->encode();
    s->route(announced);
    std::string bytes = pattern(actual);
    // xdr_opaque writes no length of its own, so the receiver has only the announced one to go by.
    // With equal numbers this is a complete file.
    if (actual) xdr_opaque(s->xdrs(), bytes.data(), static_cast<u_int>(actual));
    s->endofrecord(1);
}

TEST(NetFile, BadAnnouncementsAndShortStreamsFail) {
    struct Case {
        const char *what;
        int64_t announced;
        size_t actual;
    } cases[] = {
        {"negative length", -1, 0},
        {"stream ends early", 100000, 5000},
        {"huge length, no bytes", INT64_C(1) << 60, 0},
    };
    for (const Case &c : cases) {
        TempDir dir;
        SocketPair sp;
        // Sent before anyone reads, on the same thread. That works because these few thousand
        // bytes fit in the socket's buffer.
        sendTruncated(sp.fd[0], c.announced, c.actual);
        sp.closeSender();
        auto out = FileDesc::open(dir.file("out").c_str(), O_WRONLY | O_CREAT, 0600);
        auto r = NetRecordStream::overDescriptor(sp.fd[1]);
        r->decode();
        ASSERT_TRUE(r->skiprecord());
        NetFile nf("out", *out, *r);
        EXPECT_LT(nf.receiveFile(), 0) << c.what;
    }
}

// A bound on the length refuses a larger file before a byte is written;
// a file at the bound arrives whole.
TEST(NetFile, AFileAboveTheBoundIsRefusedBeforeAnythingIsWritten) {
    // The bound is inclusive, and 0 is a real bound rather than "no limit": it admits an empty
    // file and refuses one of a single byte.
    struct Case {
        size_t size;
        int64_t bound;
        bool arrives;
    } cases[] = {{2048, 2048, true}, {2049, 2048, false}, {1, 0, false}, {0, 0, true}};
    for (const Case &c : cases) {
        TempDir dir;
        SocketPair sp;
        sendTruncated(sp.fd[0], static_cast<int64_t>(c.size), c.size);
        auto out = FileDesc::open(dir.file("out").c_str(), O_WRONLY | O_CREAT, 0600);
        auto r = NetRecordStream::overDescriptor(sp.fd[1]);
        r->decode();
        ASSERT_TRUE(r->skiprecord());
        NetFile nf("out", *out, *r);
        // Cleared so that EFBIG can only come from this call.
        errno = 0;
        int64_t got = nf.receiveFile(c.bound);
        out->close();
        if (c.arrives) {
            EXPECT_EQ(got, static_cast<int64_t>(c.size)) << c.size;
        } else {
            EXPECT_LT(got, 0) << c.size;
            EXPECT_EQ(errno, EFBIG) << c.size;
            EXPECT_EQ(readWholeFile(dir.file("out")), "") << c.size;
        }
    }
}

TEST(NetFile, AFileThatCannotBeWrittenFails) {
    TempDir dir;
    std::ofstream(dir.file("in").c_str(), std::ios::binary) << pattern(1000);
    SocketPair sp;
    std::thread sender([&] {
        auto file = FileDesc::open(dir.file("in").c_str(), O_RDONLY);
        auto s = NetRecordStream::overDescriptor(sp.fd[0]);
        NetFile("in", *file, *s).sendFile();
    });
    // A descriptor opened for reading refuses writes even to root, which permission bits on the
    // file would not ensure.
    auto readOnly = FileDesc::open(dir.file("in").c_str(), O_RDONLY);
    auto r = NetRecordStream::overDescriptor(sp.fd[1]);
    r->decode();
    ASSERT_TRUE(r->skiprecord());
    NetFile nf("in", *readOnly, *r);
    EXPECT_LT(nf.receiveFile(), 0);
    sender.join();
}

}  // namespace
