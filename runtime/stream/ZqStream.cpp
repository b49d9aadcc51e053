#include "runtime/stream/ZqStream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "runtime/base/Log.h"

namespace {
// A memory stream's buffers; xdrrec takes nothing below 100 bytes.
constexpr size_t kMemoryBuffer = 4096;
constexpr size_t kSmallBuffer = 128;
// Decoded texts and bytes grow by at most this much per read, so that what a
// peer makes us allocate follows what it sent, not what it announced.
constexpr u_int kDecodeChunk = 64u << 10;
// Texts up to this length are decoded through a buffer on the stack.
constexpr u_int kShortText = 256;

// What pads opaque bytes to whole XDR units.
constexpr char kZeros[BYTES_PER_XDR_UNIT] = {};

// The operations of a stream that keeps no positions (a record stream, a
// capture), shared by their operation tables.
struct UnpositionedOps {
    static u_int getpostn(XDR *) { return static_cast<u_int>(-1); }
    static bool_t setpostn(XDR *, u_int) { return FALSE; }
    static int32_t *inlined(XDR *, u_int) { return nullptr; }
    static void destroy(XDR *) {}
    static bool_t control(XDR *, int, void *) { return FALSE; }
};

// libtirpc's rule for record buffer sizes, so that fragments come out as
// its streams cut them.
unsigned recordBufferSize(unsigned size) {
    if (size < 100) size = 4000;
    return (size + BYTES_PER_XDR_UNIT - 1) / BYTES_PER_XDR_UNIT * BYTES_PER_XDR_UNIT;
}

constexpr uint32_t kLastFragment = 0x80000000u;
// What one read of a record stream takes at most.
constexpr size_t kLargestReceive = 64u << 10;
}  // namespace

ZqStream::ZqStream() { std::memset(&xdr_, 0, sizeof xdr_); }

ZqStream::~ZqStream() {
    if (xdr_.x_ops) xdr_destroy(&xdr_);
}

// As xdr_hyper: the high word first.
int ZqStream::route(int64_t &v) {
    if (encoding()) {
        const uint64_t u = static_cast<uint64_t>(v);
        return putWord(static_cast<uint32_t>(u >> 32)) && putWord(static_cast<uint32_t>(u));
    }
    if (!decoding()) return 1;
    uint32_t high, low;
    if (!getWord(high) || !getWord(low)) return 0;
    v = static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
    return 1;
}

// As xdr_bool: one word, 1 or 0; any nonzero word reads as true.
int ZqStream::route(bool &v) {
    if (encoding()) return putWord(v ? 1u : 0u);
    if (!decoding()) return 1;
    uint32_t w;
    if (!getWord(w)) return 0;
    v = w != 0;
    return 1;
}

int ZqStream::route(string &s) {
    if (encoding()) {
        u_int len = static_cast<u_int>(s.length());
        if (!route(len)) return 0;
        return putPadded(s.c_str(), len);
    }
    if (!decoding()) return 1;
    u_int len = 0;
    if (!route(len) || len > kMaxDecodedBytes) return 0;
    const u_int padded = len + paddingOf(len);
    // A text that has arrived whole is taken from the buffer where it lies.
    if (padded != 0 && static_cast<size_t>(getEnd_ - getAt_) >= padded) {
        s.assign(getAt_, static_cast<int>(len));
        getAt_ += padded;
        return 1;
    }
    // A short text (most are) is read with its padding in one go into a
    // buffer of fixed size, with no allocation beyond the string's own.
    if (len <= kShortText) {
        char text[kShortText + BYTES_PER_XDR_UNIT];
        if (padded && !getBytes(text, padded)) return 0;
        s.assign(text, static_cast<int>(len));
        return 1;
    }
    std::vector<char> bytes;
    if (!readOpaque(len, bytes)) return 0;
    s.assign(bytes.data(), static_cast<int>(len));
    return 1;
}

// As xdr_opaque writes them: the bytes, then zeros to a whole unit.
int ZqStream::putPadded(const char *bytes, u_int len) {
    if (len == 0) return 1;
    const u_int pad = paddingOf(len);
    // With room to spare for both, the bytes and the zeros would both go
    // into the fragment: the last unit is zeroed first, then the bytes
    // overwrite what of it is theirs.
    const u_int padded = len + pad;
    if (static_cast<size_t>(putEnd_ - putAt_) > padded) {
        std::memset(putAt_ + padded - BYTES_PER_XDR_UNIT, 0, BYTES_PER_XDR_UNIT);
        std::memcpy(putAt_, bytes, len);
        putAt_ += padded;
        lastPutWord_ = false;
        return 1;
    }
    return putBytes(bytes, len) && (pad == 0 || putBytes(kZeros, pad));
}

// Reads len opaque bytes and their padding into out, growing it (by
// doubling, so that the copies stay linear) as the chunks arrive.
int ZqStream::readOpaque(u_int len, std::vector<char> &out) {
    out.clear();
    while (out.size() < len) {
        const size_t at = out.size();
        const u_int n = std::min<u_int>(kDecodeChunk, len - static_cast<u_int>(at));
        out.resize(at + n);
        if (!getBytes(out.data() + at, n)) return 0;
    }
    char padding[BYTES_PER_XDR_UNIT];
    const u_int pad = paddingOf(len);
    return pad == 0 || getBytes(padding, pad);
}

int ZqStream::route32(long &v) {
    if (encoding()) {
        int i = static_cast<int>(v);  // values beyond 32 bits are cut to their low half
        return route(i);
    }
    if (decoding()) {
        int i = 0;
        if (!route(i)) return 0;
        v = i;
        return 1;
    }
    return 1;
}

int ZqStream::routeBytes(std::vector<char> &bytes) {
    u_int len = static_cast<u_int>(bytes.size());
    if (!route(len)) return 0;
    if (decoding()) return len <= kMaxDecodedBytes && readOpaque(len, bytes);
    return putPadded(bytes.data(), len);
}

int ZqStream::putEncoded(const CaptureStream &c) {
    const char *bytes = c.data();
    const size_t n = c.size();
    updateMode = c.updateMode;
    lookupOverride = c.lookupOverride;
    ownsOverride = c.ownsOverride;
    if (n < sizeof(uint32_t)) return n == 0 || putBytes(bytes, static_cast<u_int>(n));
    // A fragment that fills up is sent at once by opaque bytes and at the
    // next value after a word: the same bytes either way, except where the
    // record ends right after, so the last value is written as it was.
    const size_t body = n - sizeof(uint32_t);
    if (body && !putBytes(bytes, static_cast<u_int>(body))) return 0;
    if (!c.endsInWord()) return putBytes(bytes + body, sizeof(uint32_t));
    uint32_t w;
    std::memcpy(&w, bytes + body, sizeof w);
    return putWord(ntohl(w));
}

int ZqStream::endofrecord(int now) { return xdrrec_endofrecord(&xdr_, now ? TRUE : FALSE); }

int ZqStream::skiprecord() { return xdrrec_skiprecord(&xdr_); }

int NetStream::endofrecord(int now) {
    int rc = ZqStream::endofrecord(now);
    dprintfx(D::XDR, "%s, fd = %d.\n", "virtual int NetStream::endofrecord(int)", get_fd());
    return rc;
}

int NetStream::skiprecord() {
    dprintfx(D::XDR, "%s, fd = %d.\n", "virtual int NetStream::skiprecord()", get_fd());
    return ZqStream::skiprecord();
}

// The XDR operations over the stream's own buffers: what the library's
// routines (xdr_opaque, xdr_double, ...) and the values too large for the
// window go through.
struct RecordStream::Ops : UnpositionedOps {
    static RecordStream *self(XDR *x) { return static_cast<RecordStream *>(x->x_private); }
    static bool_t getlong(XDR *x, long *v) {
        int32_t w;
        char *p = reinterpret_cast<char *>(&w);
        bool ok = self(x)->getBytesSlow(p, sizeof w);
        while (!ok && self(x)->passEmptyRecord()) ok = self(x)->getBytesSlow(p, sizeof w);
        if (!ok) return FALSE;
        *v = static_cast<long>(ntohl(static_cast<uint32_t>(w)));
        return TRUE;
    }
    static bool_t putlong(XDR *x, const long *v) {
        return self(x)->putLongSlow(static_cast<uint32_t>(*v));
    }
    static bool_t getbytes(XDR *x, char *p, u_int n) { return self(x)->getBytesSlow(p, n); }
    static bool_t putbytes(XDR *x, const char *p, u_int n) { return self(x)->putBytesSlow(p, n); }
    static const XDR::xdr_ops table;
};

const XDR::xdr_ops RecordStream::Ops::table = {
    RecordStream::Ops::getlong,  RecordStream::Ops::putlong,
    RecordStream::Ops::getbytes, RecordStream::Ops::putbytes,
    RecordStream::Ops::getpostn, RecordStream::Ops::setpostn,
    RecordStream::Ops::inlined,  RecordStream::Ops::destroy,
    RecordStream::Ops::control,
};

RecordStream::RecordStream(unsigned recvSize, unsigned sendSize)
    : sendSize_(sendSize), recvSize_(recvSize) {}

RecordStream::~RecordStream() {
    xdr_.x_ops = nullptr;  // nothing for the base to destroy
}

void RecordStream::resetBuffers(bool inPlace, const char *inData, size_t inSize) {
    xdr_.x_ops = &Ops::table;
    xdr_.x_private = this;
    xdr_.x_op = XDR_ENCODE;
    sendBuf_.assign(recordBufferSize(sendSize_), 0);
    fragHeader_ = 0;
    fragSent_ = false;
    putAt_ = sendBuf_.data() + sizeof(uint32_t);
    putEnd_ = sendBuf_.data() + sendBuf_.size();
    // Nothing has arrived, and the stream stands before its first record.
    inPlace_ = inPlace;
    if (inPlace) {
        recvBuf_.clear();
        getAt_ = inData;
        inEnd_ = inData ? inData + inSize : nullptr;
    } else {
        recvBuf_.assign(recordBufferSize(recvSize_), 0);
        getAt_ = inEnd_ = recvBuf_.data();
    }
    getEnd_ = getAt_;
    fragRest_ = 0;
    lastFrag_ = true;
    recordShown_ = 0;
}

int RecordStream::flushOut(bool eor) {
    char *base = sendBuf_.data();
    const uint32_t len = static_cast<uint32_t>(putAt_ - (base + fragHeader_) - sizeof(uint32_t));
    const uint32_t mark = htonl(len | (eor ? kLastFragment : 0));
    std::memcpy(base + fragHeader_, &mark, sizeof mark);
    const int total = static_cast<int>(putAt_ - base);
    if (writeit(base, total) != total) return 0;
    fragHeader_ = 0;
    putAt_ = base + sizeof(uint32_t);
    return 1;
}

int RecordStream::putLongSlow(uint32_t w) {
    if (putEnd_ - putAt_ < 4) {
        fragSent_ = true;
        if (!flushOut(false)) return 0;
    }
    w = htonl(w);
    std::memcpy(putAt_, &w, sizeof w);
    putAt_ += sizeof w;
    return 1;
}

int RecordStream::putBytesSlow(const char *bytes, u_int n) {
    while (n > 0) {
        const size_t room = static_cast<size_t>(putEnd_ - putAt_);
        const size_t now = std::min<size_t>(n, room);
        std::memcpy(putAt_, bytes, now);
        putAt_ += now;
        bytes += now;
        n -= static_cast<u_int>(now);
        if (putAt_ == putEnd_) {
            fragSent_ = true;
            if (!flushOut(false)) return 0;
        }
    }
    return 1;
}

int RecordStream::endofrecord(int now) {
    int rc = endRecord(now);
    dprintfx(D::XDR, "%s, fd = %d.\n", "virtual int NetStream::endofrecord(int)", get_fd());
    return rc;
}

// A record ends in the fragment being written; that fragment goes out now
// when asked, when the record already sent one, or when no room is left.
// Otherwise the next record's fragment follows it in the buffer.
int RecordStream::endRecord(int now) {
    if (now || fragSent_ || putAt_ + sizeof(uint32_t) >= putEnd_) {
        fragSent_ = false;
        return flushOut(true);
    }
    char *base = sendBuf_.data();
    const uint32_t len = static_cast<uint32_t>(putAt_ - (base + fragHeader_) - sizeof(uint32_t));
    const uint32_t mark = htonl(len | kLastFragment);
    std::memcpy(base + fragHeader_, &mark, sizeof mark);
    fragHeader_ = static_cast<size_t>(putAt_ - base);
    putAt_ += sizeof(uint32_t);
    return 1;
}

// Called once the buffer is used up. A read that filled the buffer found
// more waiting, so the next one takes twice as much at once (a long record
// in fewer reads), the buffer growing only with what arrived.
bool RecordStream::fillInput() {
    if (inPlace_) return false;  // all of the input is in place
    if (inEnd_ == recvBuf_.data() + recvBuf_.size() && recvBuf_.size() < kLargestReceive)
        recvBuf_.resize(std::min(recvBuf_.size() * 2, kLargestReceive));
    const int n = readit(recvBuf_.data(), static_cast<int>(recvBuf_.size()));
    if (n < 0) return false;
    getAt_ = getEnd_ = recvBuf_.data();
    inEnd_ = getAt_ + n;
    return true;
}

bool RecordStream::rawInput(char *out, size_t n) {
    while (n > 0) {
        if (getAt_ == inEnd_ && !fillInput()) return false;
        const size_t now = std::min<size_t>(n, static_cast<size_t>(inEnd_ - getAt_));
        std::memcpy(out, getAt_, now);
        getAt_ += now;
        getEnd_ = getAt_;  // the window never reaches into a mark
        out += now;
        n -= now;
    }
    return true;
}

// A fragment that is empty and not its record's last is refused: it is the
// one length no sender means.
bool RecordStream::nextFragment() {
    getEnd_ = getAt_;
    uint32_t mark;
    if (!rawInput(reinterpret_cast<char *>(&mark), sizeof mark)) return false;
    mark = ntohl(mark);
    if (mark == 0) return false;
    lastFrag_ = (mark & kLastFragment) != 0;
    fragRest_ = mark & ~kLastFragment;
    return true;
}

bool RecordStream::refillWindow() {
    for (;;) {
        if (getAt_ < getEnd_) return true;
        if (fragRest_ > 0) {
            if (getAt_ == inEnd_ && !fillInput()) return false;
            const size_t now = std::min(fragRest_, static_cast<size_t>(inEnd_ - getAt_));
            getEnd_ = getAt_ + now;
            fragRest_ -= now;
            recordShown_ += now;
            continue;
        }
        if (lastFrag_ || !nextFragment()) return false;
    }
}

int RecordStream::getBytesSlow(char *bytes, u_int n) {
    while (n > 0) {
        if (getAt_ == getEnd_ && !refillWindow()) return 0;
        const size_t now = std::min<size_t>(n, static_cast<size_t>(getEnd_ - getAt_));
        std::memcpy(bytes, getAt_, now);
        getAt_ += now;
        bytes += now;
        n -= static_cast<u_int>(now);
    }
    return 1;
}

// Passes over the rest of the record being read (the whole of the next one
// when the last ended exactly), so that reading resumes at a record's start.
int RecordStream::skiprecord() {
    dprintfx(D::XDR, "%s, fd = %d.\n", "virtual int NetStream::skiprecord()", get_fd());
    return skipRest();
}

int RecordStream::skipRest() {
    while (fragmentLeft() > 0 || !lastFrag_) {
        getAt_ = getEnd_;
        while (fragRest_ > 0) {
            if (getAt_ == inEnd_ && !fillInput()) return 0;
            const size_t now = std::min(fragRest_, static_cast<size_t>(inEnd_ - getAt_));
            getAt_ += now;
            getEnd_ = getAt_;
            fragRest_ -= now;
        }
        if (!lastFrag_ && !nextFragment()) return 0;
    }
    lastFrag_ = false;
    recordShown_ = 0;
    return 1;
}

NetRecordStream::NetRecordStream(Mode mode, int fd, unsigned bufferSize)
    : RecordStream(bufferSize, bufferSize), mode_(mode), fd_(fd) {}

NetRecordStream::~NetRecordStream() = default;

void NetRecordStream::start() {
    resetBuffers(mode_ == Mode::Memory, inData_, inSize_);
}

std::unique_ptr<NetRecordStream> NetRecordStream::overDescriptor(int fd, unsigned bufferSize) {
    std::unique_ptr<NetRecordStream> s(new NetRecordStream(Mode::Descriptor, fd, bufferSize));
    s->start();
    return s;
}

std::unique_ptr<NetRecordStream> NetRecordStream::overMemory(std::vector<char> input) {
    std::unique_ptr<NetRecordStream> s = overMemory(input.data(), input.size());
    s->in_ = std::move(input);  // the bytes stay where they are
    return s;
}

std::unique_ptr<NetRecordStream> NetRecordStream::overMemory(const char *input, size_t length) {
    std::unique_ptr<NetRecordStream> s(new NetRecordStream(Mode::Memory, -1, kMemoryBuffer));
    if (length > 0) {
        // A reader of bytes in memory needs little room to write: the
        // stream still writes, in more pieces.
        s->sendSize_ = kSmallBuffer;
    }
    s->inData_ = input;
    s->inSize_ = length;
    s->start();
    return s;
}

void NetRecordStream::setInput(std::vector<char> input) {
    in_ = std::move(input);
    inData_ = in_.data();
    inSize_ = in_.size();
    xdr_op op = xdr_.x_op;
    start();  // drops whatever the reader had buffered
    xdr_.x_op = op;
}

// The end of the input is -1 here.
int NetRecordStream::readit(void *data, int len) {
    char *buf = static_cast<char *>(data);
    for (;;) {
        ssize_t n = ::read(fd_, buf, static_cast<size_t>(len));
        if (n > 0) return static_cast<int>(n);
        if (n < 0 && errno == EINTR) continue;
        return -1;
    }
}

int NetRecordStream::writeit(const char *buf, int len) {
    if (mode_ == Mode::Memory) {
        out_.insert(out_.end(), buf, buf + len);
        return len;
    }
    int done = 0;
    while (done < len) {
        // send() keeps a peer that went away from raising SIGPIPE here.
        ssize_t n = ::send(fd_, buf + done, static_cast<size_t>(len - done), MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK)
            n = ::write(fd_, buf + done, static_cast<size_t>(len - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        done += static_cast<int>(n);
    }
    return len;
}

long NetRecordStream::read(void *buf, long n) {
    if (fd_ < 0) return -1;
    return ::read(fd_, buf, static_cast<size_t>(n));
}

long NetRecordStream::write(const void *buf, long n) {
    if (fd_ < 0) return -1;
    // As in writeit: a peer that went away must not raise SIGPIPE.
    ssize_t done = ::send(fd_, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
    if (done < 0 && errno == ENOTSOCK) done = ::write(fd_, buf, static_cast<size_t>(n));
    return done;
}

// What does not fit the window (on the buffer's free room) grows the
// buffer. The window takes most values with no call.
struct CaptureStream::Ops : UnpositionedOps {
    static CaptureStream *self(XDR *x) { return static_cast<CaptureStream *>(x->x_private); }
    static bool_t getlong(XDR *, long *) { return FALSE; }
    static bool_t putlong(XDR *x, const long *v) {
        CaptureStream *c = self(x);
        c->reserve(sizeof(uint32_t));
        const uint32_t w = htonl(static_cast<uint32_t>(*v));
        std::memcpy(c->putAt_, &w, sizeof w);
        c->putAt_ += sizeof w;
        c->lastPutWord_ = true;
        return TRUE;
    }
    static bool_t getbytes(XDR *, char *, u_int) { return FALSE; }
    static bool_t putbytes(XDR *x, const char *p, u_int n) {
        if (n == 0) return TRUE;
        CaptureStream *c = self(x);
        c->reserve(n);
        std::memcpy(c->putAt_, p, n);
        c->putAt_ += n;
        c->lastPutWord_ = false;
        return TRUE;
    }
    static const XDR::xdr_ops table;
};

const XDR::xdr_ops CaptureStream::Ops::table = {
    CaptureStream::Ops::getlong,  CaptureStream::Ops::putlong,
    CaptureStream::Ops::getbytes, CaptureStream::Ops::putbytes,
    CaptureStream::Ops::getpostn, CaptureStream::Ops::setpostn,
    CaptureStream::Ops::inlined,  CaptureStream::Ops::destroy,
    CaptureStream::Ops::control,
};

CaptureStream::CaptureStream(const ZqStream &s) {
    xdr_.x_ops = &Ops::table;
    xdr_.x_private = this;
    xdr_.x_op = XDR_ENCODE;
    updateMode = s.updateMode;
    lookupOverride = s.lookupOverride;
    ownsOverride = s.ownsOverride;
    routeContext = s.routeContext;
    transactionCode = s.transactionCode;
    socketType = s.socketType;
    buf_.resize(kMemoryBuffer);
    putAt_ = buf_.data();
    putEnd_ = buf_.data() + buf_.size();
}

CaptureStream::~CaptureStream() {
    xdr_.x_ops = nullptr;
}

void CaptureStream::reserve(size_t n) {
    const size_t used = size();
    if (buf_.size() - used >= n) return;
    buf_.resize(std::max(buf_.size() * 2, used + n));
    putAt_ = buf_.data() + used;
    putEnd_ = buf_.data() + buf_.size();
}

int CaptureStream::endofrecord(int) { return 0; }

int CaptureStream::skiprecord() { return 0; }
