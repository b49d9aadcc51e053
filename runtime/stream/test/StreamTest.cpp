/*
 * Checks that values routed through a record stream come back unchanged, and that damaged, cut off
 * or oversized input makes a read fail. Most tests write records into a memory stream, hand its
 * buffer to a second stream, switch that one to decoding and call skiprecord before reading each
 * record. Others use a file or a socket pair, where the test owns the descriptors and the streams
 * merely borrow them. The replaced global operator new records the largest block requested
 * anywhere in the process, which one test resets and then reads to bound what a decoder allocates.
 */
#include "runtime/stream/ZqStream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "runtime/base/Log.h"

// The largest single allocation since the last reset, so that a test can
// tell that a hostile length was refused before any buffer was made for it.
namespace {
// Atomic because operator new runs on whichever thread allocates, including the writer thread of a
// socket test. It holds the largest single block, not a sum.
std::atomic<size_t> largestAllocation{0};
}  // namespace

// Out of line, so that the compiler does not pair an inlined free() with
// the new expressions it sees.
__attribute__((noinline)) void *operator new(size_t n) {
    size_t seen = largestAllocation.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop ends once n is stored or another thread has
    // stored something at least as large.
    while (n > seen && !largestAllocation.compare_exchange_weak(seen, n)) {
    }
    // malloc(0) may return null, which would be taken for exhaustion here, so a request for zero
    // bytes asks for one.
    if (void *p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so both forms of delete must hand it to
// free.
__attribute__((noinline)) void operator delete(void *p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void *p, size_t) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;

// Everything a record of these tests carries, routed in one fixed order.
struct Payload {
    int i = 0;
    unsigned int u = 0;
    int64_t wide = 0;
    // Only values that fit in 32 bits survive the trip, so the payloads keep to the range of int.
    long narrowed = 0;  // routed with route32
    double d = 0;
    bool flag = false;
    string text;
    // Neither payload sets this, so a zero-length string travels between two other fields.
    string empty;
    std::vector<char> bytes;

    // The same chain serves both directions: it sends the fields when s encodes and fills them
    // when s decodes. The order is therefore the wire format, and the first failure leaves the
    // later fields untouched.
    int route(ZqStream &s) {
        return s.route(i) && s.route(u) && s.route(wide) && s.route32(narrowed) && s.route(d) &&
               s.route(flag) && s.route(text) && s.route(empty) && s.routeBytes(bytes);
    }
};

// Repeats the letters A to W: k = 22 gives W and k = 23 gives A again. The period of 23 shares no
// factor with 4 or with the power-of-two buffer sizes, so a block that is lost, repeated or
// shifted by a word shows up as a mismatch. There is no zero byte, so building a string from
// c_str() keeps the full length.
std::string pattern(size_t n) {
    std::string out;
    for (size_t k = 0; k < n; ++k) out += static_cast<char>('A' + k % 23);
    return out;
}

Payload first() {
    Payload p;
    p.i = -123456;
    // The top bit is set, so a decoder that went through a signed or narrower type without care
    // would show it.
    p.u = 0xfffffffeu;
    p.wide = std::numeric_limits<int64_t>::min();
    p.narrowed = -7;
    p.d = -0.0;
    p.flag = true;
    p.text = string(pattern(10000).c_str());  // longer than the 4096-byte buffer
    // 7 is odd, so k * 7 runs through all 256 byte values, zero included, before it repeats. The
    // bytes must therefore travel by count and not up to a terminator.
    for (int k = 0; k < 5000; ++k) p.bytes.push_back(static_cast<char>(k * 7));
    return p;
}

// Leaves u at zero and bytes empty, so this record ends in a byte array of length zero.
Payload second() {
    Payload p;
    p.i = std::numeric_limits<int>::max();
    p.wide = std::numeric_limits<int64_t>::max();
    p.narrowed = std::numeric_limits<int>::min();
    p.d = 6.02214076e23;
    p.flag = false;
    p.text = "short";
    return p;
}

void expectSame(const Payload &got, const Payload &want) {
    EXPECT_EQ(got.i, want.i);
    EXPECT_EQ(got.u, want.u);
    EXPECT_EQ(got.wide, want.wide);
    EXPECT_EQ(got.narrowed, want.narrowed);
    // -0.0 == 0.0 holds, so the comparison of values alone would miss a lost sign.
    EXPECT_EQ(std::signbit(got.d), std::signbit(want.d));
    EXPECT_EQ(got.d, want.d);
    EXPECT_EQ(got.flag, want.flag);
    EXPECT_EQ(got.text, want.text);
    EXPECT_TRUE(got.empty.empty());
    EXPECT_EQ(got.bytes, want.bytes);
}

// A writing stream and, once the writing is done, a reading stream over
// the same transport.
struct Transport {
    const char *name;
    // open sets the writer and a factory for the reader. The factory may be called only after the
    // records are finished, and while the writer still exists, because the memory transport reads
    // the writer's buffer at that moment.
    std::function<void(std::unique_ptr<NetRecordStream> &writer,
                       std::function<std::unique_ptr<NetRecordStream>()> &reader)>
        open;
};

// Owns the descriptors of a test, since the streams do not close them. It must be declared before
// the streams that use them, so that it is destroyed after them.
class Fds {
public:
    ~Fds() {
        for (int fd : fds_) close(fd);
    }
    int keep(int fd) {
        fds_.push_back(fd);
        return fd;
    }

private:
    std::vector<int> fds_;
};

// The process id keeps test processes running side by side apart. Within one process each call
// gives the same path, so only one such file can be in use at a time.
std::string tempPath() {
    return (fs::temp_directory_path() / ("tarvex-stream-" + std::to_string(getpid()))).string();
}

// The lambdas hold fds by reference, so the returned list must not outlive it.
std::vector<Transport> transports(Fds &fds) {
    return {
        {"memory",
         [](auto &writer, auto &reader) {
             writer = NetRecordStream::overMemory();
             // The factory keeps a plain pointer; ownership stays with the caller's writer.
             NetRecordStream *w = writer.get();
             reader = [w] { return NetRecordStream::overMemory(w->buffer()); };
         }},
        {"file",
         [&fds](auto &writer, auto &reader) {
             std::string path = tempPath();
             int fd = fds.keep(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
             // A failed assertion leaves just this lambda, with writer still null; the calling
             // test checks for that.
             ASSERT_GE(fd, 0);
             writer = NetRecordStream::overDescriptor(fd);
             reader = [&fds, path] {
                 // A second open has its own file offset, starting at zero, whereas the writer's
                 // descriptor stands at the end of what it wrote.
                 int in = fds.keep(open(path.c_str(), O_RDONLY));
                 // Once both descriptors are open the name can go: the data lives until the last
                 // of them is closed, and no file is left behind.
                 unlink(path.c_str());
                 return NetRecordStream::overDescriptor(in);
             };
         }},
        {"socketpair",
         [&fds](auto &writer, auto &reader) {
             // Both records are written before anything is read, on one thread. Together they are
             // little over 15 KB, which the socket has to buffer, or the writer would block for
             // ever; much larger payloads would need a second thread.
             int sv[2];
             ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
             fds.keep(sv[0]);
             fds.keep(sv[1]);
             writer = NetRecordStream::overDescriptor(sv[0]);
             int in = sv[1];
             reader = [in] { return NetRecordStream::overDescriptor(in); };
         }},
    };
}

TEST(StreamRoundTrip, TwoRecordsOverEachTransport) {
    Fds fds;
    for (const Transport &t : transports(fds)) {
        SCOPED_TRACE(t.name);
        std::unique_ptr<NetRecordStream> writer;
        std::function<std::unique_ptr<NetRecordStream>()> makeReader;
        t.open(writer, makeReader);
        ASSERT_TRUE(writer);
        writer->encode();
        Payload a = first(), b = second();
        ASSERT_TRUE(a.route(*writer));
        ASSERT_TRUE(writer->endofrecord(1));
        ASSERT_TRUE(b.route(*writer));
        ASSERT_TRUE(writer->endofrecord(1));

        std::unique_ptr<NetRecordStream> reader = makeReader();
        reader->decode();
        Payload gotA, gotB;
        // Decoding must replace the old text, not append to it.
        gotB.text = "to be replaced";
        // Even the first record needs this call, because a decoding stream starts out before it.
        ASSERT_TRUE(reader->skiprecord());
        ASSERT_TRUE(gotA.route(*reader));
        expectSame(gotA, a);
        ASSERT_TRUE(reader->skiprecord());
        ASSERT_TRUE(gotB.route(*reader));
        expectSame(gotB, b);
    }
}

TEST(StreamRoundTrip, SkiprecordDropsTheRestOfARecord) {
    // No call of encode() is needed here: a new stream is already encoding.
    auto writer = NetRecordStream::overMemory();
    for (int record = 0; record < 3; ++record) {
        for (int k = 0; k < 3; ++k) {
            int v = record * 10 + k;
            ASSERT_TRUE(writer->route(v));
        }
        ASSERT_TRUE(writer->endofrecord(1));
    }
    auto reader = NetRecordStream::overMemory(writer->buffer());
    reader->decode();
    for (int record = 0; record < 3; ++record) {
        ASSERT_TRUE(reader->skiprecord());
        int v = -1;
        ASSERT_TRUE(reader->route(v));  // only the first value of each record
        EXPECT_EQ(v, record * 10);
    }
    int v = 0;
    // Either call may be the one to report the end; only their joint failure is required.
    bool fourth = reader->skiprecord() && reader->route(v);
    EXPECT_FALSE(fourth) << "there is no fourth record";
}

TEST(StreamWireForm, RecordMarkAndPadding) {
    auto writer = NetRecordStream::overMemory();
    int one = 1;
    string ab("ab");
    ASSERT_TRUE(writer->route(one));
    ASSERT_TRUE(writer->route(ab));
    ASSERT_TRUE(writer->endofrecord(1));
    // A mark is four bytes, highest first: the top bit says that the fragment is the last one and
    // the other 31 bits give its length. Here that is 4 for the int, 4 for the string length and 4
    // for the padded text, so 12.
    const std::vector<char> expected = {
        '\x80', 0,   0, 12,  // last fragment, 12 bytes
        0,      0,   0, 1,   // int 1
        0,      0,   0, 2,   // string length 2
        'a',    'b', 0, 0,   // text padded to 4 bytes
    };
    EXPECT_EQ(writer->buffer(), expected);
}

TEST(StreamWireForm, LongTextSpansFragments) {
    auto writer = NetRecordStream::overMemory();
    // With its length word this takes 9004 bytes, more than two 4096-byte buffers, so the stream
    // must send a fragment before it knows where the record ends.
    string text(pattern(9000).c_str());
    ASSERT_TRUE(writer->route(text));
    ASSERT_TRUE(writer->endofrecord(1));
    const std::vector<char> &bytes = writer->buffer();
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(bytes[0] & 0x80, 0) << "the first fragment is not the last one";
    auto reader = NetRecordStream::overMemory(bytes);
    reader->decode();
    string got;
    ASSERT_TRUE(reader->skiprecord());
    ASSERT_TRUE(reader->route(got));
    EXPECT_EQ(got, text);
}

TEST(StreamRoundTrip, TextsAndBytesLongerThanTheReadChunks) {
    // One byte below, at and above 65536, then three times that and 3 more. The paddings to a
    // multiple of 4 come to 1, 0, 3 and 1 bytes.
    for (size_t n : {size_t{65535}, size_t{65536}, size_t{65537}, size_t{3} * 65536 + 3}) {
        SCOPED_TRACE(n);
        auto writer = NetRecordStream::overMemory();
        writer->encode();
        string text(pattern(n).c_str());
        std::vector<char> bytes(n);
        for (size_t k = 0; k < n; ++k) bytes[k] = static_cast<char>(k * 13);
        // An int after the byte array reads back correctly only if the padding before it was
        // skipped exactly.
        int tail = 0x5eed;
        ASSERT_TRUE(writer->route(text) && writer->routeBytes(bytes) && writer->route(tail) &&
                    writer->endofrecord(1));
        auto reader = NetRecordStream::overMemory(writer->buffer());
        reader->decode();
        string gotText;
        std::vector<char> gotBytes;
        int gotTail = 0;
        ASSERT_TRUE(reader->skiprecord() && reader->route(gotText) &&
                    reader->routeBytes(gotBytes) && reader->route(gotTail));
        EXPECT_EQ(gotText, text);
        EXPECT_EQ(gotBytes, bytes);
        EXPECT_EQ(gotTail, tail);
    }
}

// Texts of every length about the short-text limit, one after another, so
// that their bodies and paddings meet the fragment boundaries at every
// offset; each is followed by an int that must read back in step.
TEST(StreamRoundTrip, TextsOfEveryShortLengthAcrossFragments) {
    auto writer = NetRecordStream::overMemory();
    writer->encode();
    std::vector<string> texts;
    // With lengths, paddings and the int after each text, the record comes to about 48000 bytes
    // and so crosses many fragment boundaries.
    for (size_t n = 0; n <= 300; ++n) texts.emplace_back(pattern(n).c_str());
    for (size_t n = 0; n < texts.size(); ++n) {
        int mark = static_cast<int>(n);
        ASSERT_TRUE(writer->route(texts[n]) && writer->route(mark));
    }
    ASSERT_TRUE(writer->endofrecord(1));
    auto reader = NetRecordStream::overMemory(writer->buffer());
    reader->decode();
    ASSERT_TRUE(reader->skiprecord());
    for (size_t n = 0; n < texts.size(); ++n) {
        SCOPED_TRACE(n);
        // The text of length zero must clear this too.
        string got("left over");
        int mark = -1;
        ASSERT_TRUE(reader->route(got) && reader->route(mark));
        EXPECT_EQ(got, texts[n]);
        EXPECT_EQ(mark, static_cast<int>(n));
    }
}

// Values encoded once and written into a record come out as the same
// values written there directly, wherever the record's fragment stands:
// among them a last value (a word or a text) that fills the fragment.
TEST(StreamCapture, EncodedValuesAreWrittenAsTheValuesWouldBe) {
    // Writes 28 bytes when it ends in the word and 32 when it ends in the text, that is 7 or 8
    // words of 4 bytes.
    auto values = [](ZqStream &s, bool endInText) {
        int word = 7;
        string text("capture");
        int64_t big = -3;
        bool ok = s.route(word) && s.route(text) && s.route(big);
        // Four letters need no padding, so the text's own bytes can be the last in a fragment.
        string last("abcd");
        return ok && (endInText ? s.route(last) : s.route(word));
    };
    for (bool endInText : {false, true}) {
        auto source = NetRecordStream::overMemory();
        CaptureStream captured(*source);
        ASSERT_TRUE(values(captured, endInText));
        // A mark to look for in the replayed stream, which must take it over from the capture.
        captured.updateMode = 0;
        // Prefixes of every word count up to past a fragment's end.
        for (int words = 0; words < 1030; ++words) {
            SCOPED_TRACE(words);
            auto direct = NetRecordStream::overMemory();
            auto replayed = NetRecordStream::overMemory();
            for (NetRecordStream *s : {direct.get(), replayed.get()}) {
                s->encode();
                for (int k = 0; k < words; ++k) ASSERT_TRUE(s->route(k));
            }
            ASSERT_TRUE(values(*direct, endInText));
            ASSERT_TRUE(replayed->putEncoded(captured));
            ASSERT_TRUE(direct->endofrecord(1) && replayed->endofrecord(1));
            // The whole output is compared, marks included, so the replay must also break the
            // record into the same fragments.
            ASSERT_EQ(replayed->buffer(), direct->buffer());
            EXPECT_EQ(replayed->updateMode, 0);  // the capture's state comes along
        }
    }
}

TEST(StreamRoute32, NarrowsToOneXdrInt) {
    struct Case {
        long sent;
        long received;
    };
    // The larger cases need a long of 64 bits. For example, 0x80000000 is 2147483648, one more
    // than an int can hold; its low 32 bits read as a signed int are -2147483648.
    for (Case c : {Case{0, 0}, Case{-1, -1}, Case{-7, -7}, Case{2147483647L, 2147483647L},
                   Case{-2147483648L, -2147483648L},
                   // Beyond 32 bits only the low half travels, sign-extended.
                   Case{0x100000005L, 5}, Case{0xffffffffL, -1}, Case{0x80000000L, -2147483648L}}) {
        auto writer = NetRecordStream::overMemory();
        long v = c.sent;
        ASSERT_TRUE(writer->route32(v));
        ASSERT_TRUE(writer->endofrecord(1));
        EXPECT_EQ(writer->buffer().size(), 8u) << "one mark, one int";
        auto reader = NetRecordStream::overMemory(writer->buffer());
        reader->decode();
        // Differs from all the expected results, so a read that stores nothing is noticed.
        long got = 12345;
        ASSERT_TRUE(reader->skiprecord());
        ASSERT_TRUE(reader->route32(got));
        EXPECT_EQ(got, c.received) << std::hex << c.sent;
    }
    auto stream = NetRecordStream::overMemory();
    // In this mode XDR neither sends nor fetches, and an integer has no memory to release, so the
    // call must succeed and leave the value alone.
    stream->xdrs()->x_op = XDR_FREE;
    long untouched = 99;
    EXPECT_TRUE(stream->route32(untouched));
    EXPECT_EQ(untouched, 99);
}

TEST(StreamBadInput, ReadingPastTheEndOfARecordFails) {
    auto writer = NetRecordStream::overMemory();
    int v = 4;
    ASSERT_TRUE(writer->route(v));
    ASSERT_TRUE(writer->endofrecord(1));
    v = 5;
    ASSERT_TRUE(writer->route(v));
    ASSERT_TRUE(writer->endofrecord(1));
    auto reader = NetRecordStream::overMemory(writer->buffer());
    reader->decode();
    ASSERT_TRUE(reader->skiprecord());
    int got = 0;
    ASSERT_TRUE(reader->route(got));
    EXPECT_EQ(got, 4);
    string more;
    // A read that ran on past the record's end would deliver the 5 of the next record.
    EXPECT_FALSE(reader->route(got)) << "the record holds one int";
    EXPECT_FALSE(reader->route(more));
    // The next record is still readable.
    ASSERT_TRUE(reader->skiprecord());
    ASSERT_TRUE(reader->route(got));
    EXPECT_EQ(got, 5);
}

TEST(StreamBadInput, ReadingWithoutSkiprecordFails) {
    auto writer = NetRecordStream::overMemory();
    int v = 4;
    ASSERT_TRUE(writer->route(v));
    ASSERT_TRUE(writer->endofrecord(1));
    auto reader = NetRecordStream::overMemory(writer->buffer());
    reader->decode();
    // The bytes are there, but the stream stands before the first record until skiprecord opens
    // it.
    EXPECT_FALSE(reader->route(v));
}

TEST(StreamBadInput, EveryTruncationOfARecordFails) {
    auto writer = NetRecordStream::overMemory();
    Payload p = first();
    p.text = string(pattern(5000).c_str());
    ASSERT_TRUE(p.route(*writer));
    ASSERT_TRUE(writer->endofrecord(1));
    const std::vector<char> whole = writer->buffer();
    // A cut of 0 is empty input. The first 64 cuts go byte by byte, through the mark and the small
    // fields; further in the step is 97, which is one more than a multiple of 4, so successive
    // cuts fall at different offsets within a word.
    for (size_t cut = 0; cut < whole.size();
         cut += (cut < 64 || whole.size() - cut < 64) ? 1 : 97) {
        auto reader = NetRecordStream::overMemory(
            std::vector<char>(whole.begin(), whole.begin() + static_cast<long>(cut)));
        reader->decode();
        Payload got;
        bool ok = reader->skiprecord() && got.route(*reader);
        EXPECT_FALSE(ok) << "cut at " << cut << " of " << whole.size();
    }
}

TEST(StreamBadInput, CorruptRecordMarksFail) {
    struct Case {
        const char *name;
        std::vector<char> bytes;
    };
    // In the first case the mark announces 2147483647 bytes and four arrive: they read as a string
    // length of 1, and the text itself is then missing. A mark of four zero bytes is an empty
    // fragment that is not the last, so the reader has to go on to the next mark until the input
    // ends.
    std::vector<Case> cases = {
        {"huge last fragment, few bytes", {'\xff', '\xff', '\xff', '\xff', 0, 0, 0, 1}},
        {"huge first fragment, few bytes", {'\x7f', '\xff', '\xff', '\xff', 0, 0}},
        {"empty fragments then nothing", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"half a mark", {'\x80', 0}},
        {"nothing", {}},
    };
    for (const Case &c : cases) {
        auto reader = NetRecordStream::overMemory(c.bytes);
        reader->decode();
        string text;
        bool ok = reader->skiprecord() && reader->route(text);
        EXPECT_FALSE(ok) << c.name;
    }
}

// A length above the bound is refused outright; one within it that the
// record does not deliver fails once the bytes run out, having allocated
// only about what arrived.
TEST(StreamBadInput, AnnouncedLengthsAllocateNothingBeyondWhatArrives) {
    struct Case {
        const char *name;
        uint32_t length;
        bool bytes;  // routeBytes rather than route(string)
    };
    for (Case c : {Case{"text just above the bound", ZqStream::kMaxDecodedBytes + 1, false},
                   Case{"text of 4 GiB", 0xffffffffu, false},
                   Case{"text of the bound, 28 bytes sent", ZqStream::kMaxDecodedBytes, false},
                   Case{"text of 1 MiB, 28 bytes sent", 1u << 20, false},
                   Case{"bytes just above the bound", ZqStream::kMaxDecodedBytes + 1, true},
                   Case{"bytes of 4 GiB", 0xffffffffu, true},
                   Case{"bytes of the bound, 28 bytes sent", ZqStream::kMaxDecodedBytes, true},
                   Case{"bytes of 1 MiB, 28 bytes sent", 1u << 20, true}}) {
        const std::string sent = pattern(28);
        // The mark announces 32 bytes: the length word and the 28 letters. The record itself is
        // well formed; just the length inside it promises too much.
        std::vector<char> record = {'\x80', 0, 0, static_cast<char>(4 + sent.size())};
        // XDR sends the highest byte first, so 1 << 20 becomes 0, 16, 0, 0.
        for (int shift = 24; shift >= 0; shift -= 8)
            record.push_back(static_cast<char>((c.length >> shift) & 0xff));
        record.insert(record.end(), sent.begin(), sent.end());
        auto reader = NetRecordStream::overMemory(record);
        reader->decode();
        ASSERT_TRUE(reader->skiprecord());
        // Reset only now, so that the blocks for building the record and the reader do not count.
        largestAllocation = 0;
        bool ok;
        if (c.bytes) {
            std::vector<char> bytes;
            ok = reader->routeBytes(bytes);
        } else {
            string text;
            ok = reader->route(text);
        }
        EXPECT_FALSE(ok) << c.name;
        // The limit of 131072 bytes is an eighth of the smallest announced length, so a buffer
        // sized from the announcement cannot stay under it.
        EXPECT_LE(largestAllocation.load(), size_t{128} << 10) << c.name;
    }
}

TEST(StreamSocket, WriterClosingMidRecordFailsTheReader) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // A record mark announcing 100 bytes, a string length of 60, then only
    // ten bytes of text before the writer goes away.
    std::thread writer([fd = sv[0]] {
        const char part[] = {'\x80', 0,   0,   100, 0,   0,   0,   60,  'o',
                             'n',    'l', 'y', ' ', 't', 'e', 'n', '!', '!'};
        EXPECT_EQ(write(fd, part, sizeof part), static_cast<ssize_t>(sizeof part));
        // Closing the only descriptor of this end gives the reader an end of file after the bytes
        // already sent; otherwise it would wait for more.
        close(fd);
    });
    auto reader = NetRecordStream::overDescriptor(sv[1]);
    reader->decode();
    string text;
    bool ok = reader->skiprecord() && reader->route(text);
    EXPECT_FALSE(ok);
    // A thread must be joined before its object is destroyed, or the program terminates.
    writer.join();
    close(sv[1]);
}

TEST(StreamSocket, WritingToAClosedPeerFailsWithoutSigpipe) {
    // SIGPIPE at its default would end this test process.
    struct sigaction dfl = {};
    struct sigaction saved = {};
    dfl.sa_handler = SIG_DFL;
    ASSERT_EQ(sigaction(SIGPIPE, &dfl, &saved), 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // With the peer closed, a plain write would raise SIGPIPE.
    close(sv[1]);
    auto writer = NetRecordStream::overDescriptor(sv[0]);
    // Larger than the stream's buffer, so the failure may come from route already and not just
    // from endofrecord.
    string text(pattern(20000).c_str());
    bool ok = writer->route(text) && writer->endofrecord(1);
    EXPECT_FALSE(ok);
    // The raw write of the stream is just as safe.
    EXPECT_EQ(writer->write("x", 1), -1);
    // The stream goes before its descriptor is closed, so it never holds a number that could
    // already stand for something else.
    writer.reset();
    close(sv[0]);
    sigaction(SIGPIPE, &saved, nullptr);
}

TEST(StreamDescriptor, RawOperationsAndDescriptor) {
    auto memory = NetRecordStream::overMemory();
    char buf[4];
    EXPECT_EQ(memory->get_fd(), -1);
    EXPECT_EQ(memory->read(buf, sizeof buf), -1);
    EXPECT_EQ(memory->write("abc", 3), -1);

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    auto a = NetRecordStream::overDescriptor(sv[0]);
    auto b = NetRecordStream::overDescriptor(sv[1]);
    EXPECT_EQ(a->get_fd(), sv[0]);
    EXPECT_EQ(a->write("abc", 3), 3);
    // Raw reads and writes bypass the records: three bytes arrive, with no mark before them.
    EXPECT_EQ(b->read(buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    a.reset();
    b.reset();
    // The streams leave the descriptors open.
    EXPECT_EQ(fcntl(sv[0], F_GETFD), 0);
    close(sv[0]);
    close(sv[1]);
}

TEST(StreamMemory, SetInputRestartsTheReader) {
    auto writer = NetRecordStream::overMemory();
    int v = 17;
    ASSERT_TRUE(writer->route(v));
    ASSERT_TRUE(writer->endofrecord(1));
    auto reader = NetRecordStream::overMemory({'\x80', 0, 0, 4, 0, 0});  // truncated
    reader->decode();
    int got = 0;
    EXPECT_FALSE(reader->skiprecord() && reader->route(got));
    // New input must also clear the failure and the half-read record, yet keep the stream
    // decoding.
    reader->setInput(writer->buffer());
    EXPECT_TRUE(reader->decoding());
    ASSERT_TRUE(reader->skiprecord());
    ASSERT_TRUE(reader->route(got));
    EXPECT_EQ(got, 17);
}

// Collects the log lines of the record operations.
class LinePrinter : public Printer {
public:
    std::string text;

protected:
    void write(const char *t, int n) override { text.append(t, static_cast<size_t>(n)); }
};

TEST(StreamTrace, RecordOperationsAreLoggedUnderFlag64) {
    auto *printer = new LinePrinter;
    printer->setDebugFlags(D::XDR);
    Printer::setDefPrinter(printer);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    {
        auto writer = NetRecordStream::overDescriptor(sv[0]);
        auto reader = NetRecordStream::overDescriptor(sv[1]);
        int v = 3;
        writer->route(v);
        // Sends the record. Without it the reader below would wait on the socket in this same
        // thread and never return.
        writer->endofrecord(1);
        reader->decode();
        reader->skiprecord();
    }
    // Two lines exactly: routing the int and switching to decode leave no trace.
    std::string expected =
        "virtual int NetStream::endofrecord(int), fd = " + std::to_string(sv[0]) + ".\n" +
        "virtual int NetStream::skiprecord(), fd = " + std::to_string(sv[1]) + ".\n";
    EXPECT_EQ(printer->text, expected);
    // Later tests must not log into this printer.
    Printer::setDefPrinter(nullptr);
    close(sv[0]);
    close(sv[1]);
}

}  // namespace
