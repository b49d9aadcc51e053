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

// Reads len opaque bytes and their padding into out, growing it (by
// doubling, so that the copies stay linear) as the chunks arrive.
int readOpaque(XDR *x, u_int len, std::vector<char> &out) {
    out.clear();
    while (out.size() < len) {
        const size_t at = out.size();
        const u_int n = std::min<u_int>(kDecodeChunk, len - static_cast<u_int>(at));
        out.resize(at + n);
        if (!XDR_GETBYTES(x, out.data() + at, n)) return 0;
    }
    char padding[BYTES_PER_XDR_UNIT];
    const u_int pad = (BYTES_PER_XDR_UNIT - len % BYTES_PER_XDR_UNIT) % BYTES_PER_XDR_UNIT;
    return pad == 0 || XDR_GETBYTES(x, padding, pad);
}
}  // namespace

ZqStream::ZqStream() { std::memset(&xdr_, 0, sizeof xdr_); }

ZqStream::~ZqStream() {
    if (xdr_.x_ops) xdr_destroy(&xdr_);
}

int ZqStream::route(int64_t &v) {
    quad_t q = v;
    if (!xdr_hyper(&xdr_, &q)) return 0;
    v = q;
    return 1;
}

int ZqStream::route(bool &v) {
    bool_t b = v;
    if (!xdr_bool(&xdr_, &b)) return 0;
    v = b != 0;
    return 1;
}

int ZqStream::route(string &s) {
    if (encoding()) {
        u_int len = static_cast<u_int>(s.length());
        if (!route(len)) return 0;
        return xdr_opaque(&xdr_, const_cast<char *>(s.c_str()), len);
    }
    if (!decoding()) return 1;
    u_int len = 0;
    if (!route(len) || len > kMaxDecodedBytes) return 0;
    // A short text (most are) is read with its padding in one go into a
    // buffer of fixed size, with no allocation beyond the string's own.
    if (len <= kShortText) {
        char text[kShortText + BYTES_PER_XDR_UNIT];
        const u_int padded = (len + BYTES_PER_XDR_UNIT - 1) / BYTES_PER_XDR_UNIT * BYTES_PER_XDR_UNIT;
        if (padded && !XDR_GETBYTES(&xdr_, text, padded)) return 0;
        s = string(text, static_cast<int>(len));
        return 1;
    }
    std::vector<char> bytes;
    if (!readOpaque(&xdr_, len, bytes)) return 0;
    s = string(bytes.data(), static_cast<int>(len));
    return 1;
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
    if (decoding()) return len <= kMaxDecodedBytes && readOpaque(&xdr_, len, bytes);
    return len == 0 || xdr_opaque(&xdr_, bytes.data(), len);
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

NetRecordStream::NetRecordStream(Mode mode, int fd, unsigned bufferSize)
    : mode_(mode), fd_(fd), bufferSize_(bufferSize), sendSize_(bufferSize) {}

NetRecordStream::~NetRecordStream() = default;

void NetRecordStream::createXdr() {
    if (xdr_.x_ops) xdr_destroy(&xdr_);
    xdrrec_create(&xdr_, sendSize_, bufferSize_, this, readit, writeit);
    xdr_.x_op = XDR_ENCODE;
}

std::unique_ptr<NetRecordStream> NetRecordStream::overDescriptor(int fd, unsigned bufferSize) {
    std::unique_ptr<NetRecordStream> s(new NetRecordStream(Mode::Descriptor, fd, bufferSize));
    s->createXdr();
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
        // Room for the input (the whole of it when small), and little to
        // write: the stream still writes, in more pieces.
        const size_t room = (length + 3) / 4 * 4;
        s->bufferSize_ = static_cast<unsigned>(std::clamp<size_t>(room, kSmallBuffer, kMemoryBuffer));
        s->sendSize_ = kSmallBuffer;
    }
    s->inData_ = input;
    s->inSize_ = length;
    s->createXdr();
    return s;
}

void NetRecordStream::setInput(std::vector<char> input) {
    in_ = std::move(input);
    inData_ = in_.data();
    inSize_ = in_.size();
    inPos_ = 0;
    xdr_op op = xdr_.x_op;
    createXdr();  // drops whatever the reader had buffered
    xdr_.x_op = op;
}

// xdrrec's reader loops on a 0-byte read, so the end of input is -1 here.
int NetRecordStream::readit(void *handle, void *data, int len) {
    char *buf = static_cast<char *>(data);
    auto *self = static_cast<NetRecordStream *>(handle);
    if (self->mode_ == Mode::Memory) {
        size_t left = self->inSize_ - self->inPos_;
        if (left == 0) return -1;
        size_t n = std::min(left, static_cast<size_t>(len));
        std::memcpy(buf, self->inData_ + self->inPos_, n);
        self->inPos_ += n;
        return static_cast<int>(n);
    }
    for (;;) {
        ssize_t n = ::read(self->fd_, buf, static_cast<size_t>(len));
        if (n > 0) return static_cast<int>(n);
        if (n < 0 && errno == EINTR) continue;
        return -1;
    }
}

int NetRecordStream::writeit(void *handle, void *data, int len) {
    char *buf = static_cast<char *>(data);
    auto *self = static_cast<NetRecordStream *>(handle);
    if (self->mode_ == Mode::Memory) {
        self->out_.insert(self->out_.end(), buf, buf + len);
        return len;
    }
    int done = 0;
    while (done < len) {
        // send() keeps a peer that went away from raising SIGPIPE here.
        ssize_t n = ::send(self->fd_, buf + done, static_cast<size_t>(len - done), MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK)
            n = ::write(self->fd_, buf + done, static_cast<size_t>(len - done));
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
