// Record boundaries and headers of ConnectionStream over a real socket pair.
#include <gtest/gtest.h>
#include <rpc/xdr.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "runtime/net/Connection.h"
#include "runtime/net/ConnectionStream.h"

namespace {
// Two streams over one socket pair, both driven by the test's own thread: what the writer sends
// waits in the kernel until the reader asks for it. Both ends stay open as long as the Pair, so a
// read of the socket with nothing sent would block, not fail.
struct Pair {
    std::unique_ptr<ConnectionStream> writer;
    std::unique_ptr<ConnectionStream> reader;
    Pair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        writer = std::make_unique<ConnectionStream>(std::make_unique<SocketTransport>(fds[0]));
        reader = std::make_unique<ConnectionStream>(std::make_unique<SocketTransport>(fds[1]));
        reader->decode();
    }
    void send(std::initializer_list<int> values) {
        writer->encode();
        for (int v : values) {
            // route() takes a reference for both directions, and the elements of an
            // initializer_list are const, hence the copy.
            int x = v;
            ASSERT_TRUE(writer->route(x));
        }
        // The 1 sends the record at once. Left in the writer's buffer, it would never reach the
        // reader, and the single thread would hang in its next read.
        ASSERT_TRUE(writer->endofrecord(1));
    }
    int read() {
        int v = -1;
        EXPECT_TRUE(reader->route(v));
        return v;
    }
};

TEST(ConnectionStream, SkippingBeforeOrAfterEachRecordReadsEveryRecord) {
    Pair p;
    p.send({1, 2});
    p.send({3});
    p.send({4});
    // Skip before the first record, read it whole, skip again before and
    // after the second: no record is lost to a second skip.
    EXPECT_TRUE(p.reader->skiprecord());
    EXPECT_EQ(p.read(), 1);
    EXPECT_EQ(p.read(), 2);
    EXPECT_TRUE(p.reader->skiprecord());
    // The reader already stands before the second record with nothing of it read, so this skip
    // must stay there; moving on would make the next value 4.
    EXPECT_TRUE(p.reader->skiprecord());
    EXPECT_EQ(p.read(), 3);
    EXPECT_TRUE(p.reader->skiprecord());
    EXPECT_EQ(p.read(), 4);
}

// A sender that ends a record and then ends an empty one: the reader
// passes the empty record and reads the next one whole.
TEST(ConnectionStream, AnEmptyRecordAfterARecordIsPassed) {
    Pair p;
    p.send({1, 2});
    p.writer->encode();
    // Nothing was encoded since the last end, so this puts a record without content on the wire.
    ASSERT_TRUE(p.writer->endofrecord(1));
    p.send({3});
    EXPECT_TRUE(p.reader->skiprecord());
    EXPECT_EQ(p.read(), 1);
    EXPECT_TRUE(p.reader->skipEmptyRecord());
    EXPECT_TRUE(p.reader->skiprecord());
    EXPECT_EQ(p.read(), 3);
}

// A request ended twice leaves an empty record before the next request or
// before a record the answer asks for: neither is lost to it.
TEST(ConnectionStream, AnEmptyRecordBeforeAHeaderOrAFollowUpRecordIsPassed) {
    Pair p;
    p.writer->encode();
    ASSERT_TRUE(Connection::writeHeader(*p.writer, RouteFlag::make(4, 2, 63), 210));
    int body = 5;
    ASSERT_TRUE(p.writer->route(body));
    ASSERT_TRUE(p.writer->endofrecord(1));
    // The first end closed the header and body; this one adds the empty record that lies before
    // {8}.
    ASSERT_TRUE(p.writer->endofrecord(1));
    p.send({8});
    // Two empty records in a row now lie before the second header. The writer is still encoding
    // from send(), so the header needs no new encode().
    ASSERT_TRUE(p.writer->endofrecord(1));
    ASSERT_TRUE(p.writer->endofrecord(1));
    ASSERT_TRUE(Connection::writeHeader(*p.writer, RouteFlag::make(4, 2, 64), 210));
    ASSERT_TRUE(p.writer->endofrecord(1));
    uint32_t word = 0;
    int version = 0;
    ASSERT_TRUE(Connection::readHeader(*p.reader, word, version));
    p.reader->markBodyStart();
    EXPECT_EQ(p.read(), 5);
    // The body has been read by now, so this skip leaves the request, passes the empty record and
    // stops at {8}.
    EXPECT_TRUE(p.reader->skiprecord());
    EXPECT_EQ(p.read(), 8);
    ASSERT_TRUE(Connection::readHeader(*p.reader, word, version));
    EXPECT_EQ(RouteFlag::number(word), 64);
    EXPECT_TRUE(p.reader->usable());
}

TEST(ConnectionStream, SkipDropsTheUnreadRestOfARecordAndReadingPastItsEndFails) {
    Pair p;
    p.send({10, 11, 12});
    p.send({20});
    EXPECT_EQ(p.read(), 10);
    // Drops 11 and 12, which were never read.
    EXPECT_TRUE(p.reader->skiprecord());
    EXPECT_EQ(p.read(), 20);
    int extra = 0;
    // The record held one int. The read must fail at the record's end rather than ask the socket
    // for more, which would block because the writer is still open.
    EXPECT_FALSE(p.reader->route(extra));
}

TEST(ConnectionStream, TheRequestBodyIsKeptByTheFirstSkipAfterTheHeader) {
    Pair p;
    p.writer->encode();
    ASSERT_TRUE(Connection::writeHeader(*p.writer, RouteFlag::make(2, 4, 88), 210));
    int body = 77;
    ASSERT_TRUE(p.writer->route(body));
    ASSERT_TRUE(p.writer->endofrecord(1));
    uint32_t word = 0;
    int version = 0;
    ASSERT_TRUE(Connection::readHeader(*p.reader, word, version));
    // The word packs the three arguments: 2 in the top four bits, 4 in the next four, and the
    // number 88, which is 0x58, at the bottom.
    EXPECT_EQ(word, 0x24000058u);
    EXPECT_EQ(version, 210);
    p.reader->markBodyStart();
    // A handler that skips before reading its request still finds it.
    EXPECT_TRUE(p.reader->skiprecord());
    EXPECT_EQ(p.read(), 77);
}

TEST(ConnectionStream, SkipRequestDropsAnUnreadRequestBody) {
    Pair p;
    p.writer->encode();
    ASSERT_TRUE(Connection::writeHeader(*p.writer, RouteFlag::make(2, 4, 5), 210));
    int body = 1;
    ASSERT_TRUE(p.writer->route(body));
    ASSERT_TRUE(p.writer->endofrecord(1));
    ASSERT_TRUE(Connection::writeHeader(*p.writer, RouteFlag::make(2, 4, 6), 210));
    ASSERT_TRUE(p.writer->endofrecord(1));
    uint32_t word = 0;
    int version = 0;
    ASSERT_TRUE(Connection::readHeader(*p.reader, word, version));
    p.reader->markBodyStart();
    // Unlike skiprecord(), which keeps a body not yet read after markBodyStart(), this drops it.
    // Otherwise the body's 1 would be taken for the start of the next header.
    EXPECT_TRUE(p.reader->skipRequest());
    ASSERT_TRUE(Connection::readHeader(*p.reader, word, version));
    EXPECT_EQ(RouteFlag::number(word), 6);
}

TEST(ConnectionStream, HeadersThatEndTheConnection) {
    // Number 0 ends the transmission whatever the version. For other numbers the version must be
    // above 0 and below kMaxProtocolVersion; the last row shows that the bound itself is refused.
    struct Case {
        const char *what;
        uint32_t word;
        int version;
    } cases[] = {
        {"end of transmission", RouteFlag::make(2, 4, 0), 210},
        {"version zero", RouteFlag::make(2, 4, 3), 0},
        {"negative version", RouteFlag::make(2, 4, 3), -5},
        {"version out of range", RouteFlag::make(2, 4, 3), Connection::kMaxProtocolVersion},
    };
    for (const Case &c : cases) {
        // A refused header ends its connection, so each case needs a new pair.
        Pair p;
        ASSERT_TRUE(Connection::writeHeader(*p.writer, c.word, c.version));
        ASSERT_TRUE(p.writer->endofrecord(1));
        uint32_t word = 0;
        int version = 0;
        EXPECT_FALSE(Connection::readHeader(*p.reader, word, version)) << c.what;
    }
}

// What libtirpc's record stream writes for the same values: the framing
// every peer expects.
std::vector<char> referenceBytes(const std::vector<std::pair<int, int>> &script) {
    struct Sink {
        // xdrrec calls this with each piece it flushes; returning len says that all of it was
        // taken.
        static int writeit(void *handle, void *buf, int len) {
            auto *out = static_cast<std::vector<char> *>(handle);
            out->insert(out->end(), static_cast<char *>(buf), static_cast<char *>(buf) + len);
            return len;
        }
    };
    std::vector<char> out;
    XDR x;
    std::memset(&x, 0, sizeof x);
    // The read callback can be null because this stream only encodes.
    xdrrec_create(&x, 4096, 4096, &out, nullptr, Sink::writeit);
    x.x_op = XDR_ENCODE;
    // Each step is a kind and a value: 0 writes the value as an int, 1 a text of that many
    // letters, 2 ends the record, sending it at once when the value is not 0.
    for (auto [kind, value] : script) {
        if (kind == 0) {
            EXPECT_TRUE(xdr_int(&x, &value));
        } else if (kind == 1) {
            std::vector<char> text(static_cast<size_t>(value), 't');
            u_int len = static_cast<u_int>(value);
            // Text goes out as a length word, the bytes and zero padding to a multiple of four: 5
            // letters take 4 + 5 + 3 = 12 bytes.
            EXPECT_TRUE(xdr_u_int(&x, &len) && xdr_opaque(&x, text.data(), len));
        } else {
            EXPECT_TRUE(xdrrec_endofrecord(&x, value ? TRUE : FALSE));
        }
    }
    xdr_destroy(&x);
    return out;
}

// Records cut into fragments exactly where libtirpc cuts them: words and
// texts about the buffer's size, records ended with and without sending.
TEST(ConnectionStream, WritesTheBytesOfLibtirpcsRecordStream) {
    // The fixed seed gives the same 100 scripts in every run, so a failing round can be repeated.
    std::mt19937 rng(1227);
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::pair<int, int>> script;
        // A 4096-byte buffer has room for 4092 bytes after its 4-byte record mark. At the start of
        // a fragment, a text of 4088 with its length word fills that exactly, and one of 4092 runs
        // over.
        const int lengths[] = {0, 1, 3, 4, 5, 96, 97, 4087, 4088, 4092, 4093, 9000};
        for (int n = 1 + static_cast<int>(rng() % 150); n > 0; --n) {
            const unsigned pick = rng() % 10;
            if (pick < 6)
                script.emplace_back(0, static_cast<int>(rng()));
            else if (pick < 9)
                script.emplace_back(1, lengths[rng() % std::size(lengths)]);
            else
                script.emplace_back(2, static_cast<int>(rng() % 2));
        }
        // The last step sends, so nothing is left in either stream's buffer: xdr_destroy() frees
        // the reference stream's buffer without writing it out.
        script.emplace_back(2, 1);

        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        std::vector<char> got;
        // Reads while the writer runs. A script can produce far more than a socket holds, and
        // without a reader the writer would block for good.
        std::thread drain([&] {
            char buf[8192];
            for (ssize_t n; (n = ::read(fds[1], buf, sizeof buf)) > 0;)
                got.insert(got.end(), buf, buf + n);
        });
        {
            ConnectionStream writer(std::make_unique<SocketTransport>(fds[0]));
            writer.encode();
            for (auto [kind, value] : script) {
                if (kind == 0) {
                    EXPECT_TRUE(writer.route(value));
                } else if (kind == 1) {
                    string text(std::string(static_cast<size_t>(value), 't').c_str());
                    EXPECT_TRUE(writer.route(text));
                } else {
                    EXPECT_TRUE(writer.endofrecord(value));
                }
            }
        }  // closes fds[0]
        // The writer's end is closed by now, so the thread reads 0 and finishes. Joining before
        // the comparison also means got is no longer being changed.
        drain.join();
        close(fds[1]);
        EXPECT_EQ(got, referenceBytes(script));
    }
}

TEST(ConnectionStream, APeerClosingInsideARecordBreaksTheStream) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ConnectionStream reader(std::make_unique<SocketTransport>(fds[1]));
    // A record mark announcing 100 bytes, then only 4 of them.
    const unsigned char partial[] = {0x80, 0, 0, 100, 0, 0, 0, 7};
    // In the mark, the top bit says last fragment and the rest gives the length, 100. The next
    // four bytes are the int 7, high byte first. They stay readable after the close below.
    ASSERT_EQ(write(fds[0], partial, sizeof partial), static_cast<ssize_t>(sizeof partial));
    close(fds[0]);
    reader.decode();
    int a = 0, b = 0;
    EXPECT_TRUE(reader.route(a));
    EXPECT_EQ(a, 7);
    // The record still promises 96 bytes, but the socket is at its end. Unlike a read past a
    // complete record, this leaves the stream unusable, as no later record boundary can be found.
    EXPECT_FALSE(reader.route(b));
    EXPECT_FALSE(reader.usable());
    EXPECT_FALSE(streamUsable(reader));
}
}  // namespace
