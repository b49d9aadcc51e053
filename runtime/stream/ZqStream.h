// Record streams: XDR (libtirpc's xdrrec record marking) over a socket or
// file descriptor or over memory. One stream object both encodes and
// decodes; its direction decides what route() does. The stream also carries
// the routing state that the lists read and write while they travel.
#pragma once

#include <arpa/inet.h>
#include <rpc/xdr.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "runtime/base/String.h"

class CaptureStream;
class Element;
class GenericVector;

// Route-context words: what a routed object is being written for.
namespace RouteContext {
constexpr uint32_t JOB_QUEUE = 0x26000000;
constexpr uint32_t HISTORY = 0x27000000;
}  // namespace RouteContext

class ZqStream {
public:
    ZqStream();
    virtual ~ZqStream();
    ZqStream(const ZqStream &) = delete;
    ZqStream &operator=(const ZqStream &) = delete;

    XDR *xdrs() { return &xdr_; }
    bool encoding() const { return xdr_.x_op == XDR_ENCODE; }
    bool decoding() const { return xdr_.x_op == XDR_DECODE; }
    void encode() { xdr_.x_op = XDR_ENCODE; }
    void decode() { xdr_.x_op = XDR_DECODE; }

    // Each routes the value in the stream's direction; nonzero on success.
    // The 32-bit units go straight to the stream's operations (as xdr_int and
    // xdr_u_int would route them), without a library call per value.
    int route(int &v) { return routeUnit(v); }
    int route(unsigned int &v) { return routeUnit(v); }
    int route(int64_t &v);
    int route(double &v) { return xdr_double(&xdr_, &v); }
    int route(bool &v);
    int route(string &s);
    // A 64-bit value carried as one XDR int (sign-extended when read).
    int route32(long &v);
    // The generic array routing: the vector's own route.
    inline int route(GenericVector &v);  // defined with GenericVector (lib/GenericVector.h)
    // The element routing: an element in the element form; decoding reads
    // into the given element (whose type must match the stream's).
    int route(Element *const &e);
    // Counted opaque bytes: XDR length then the bytes.
    int routeBytes(std::vector<char> &bytes);
    // The padding after n opaque bytes, to a whole number of XDR units.
    static constexpr u_int paddingOf(u_int n) {
        return (BYTES_PER_XDR_UNIT - n % BYTES_PER_XDR_UNIT) % BYTES_PER_XDR_UNIT;
    }
    // Writes len bytes of text as route(string &) writes a text of them.
    int putText(const char *text, u_int len) { return route(len) && putPadded(text, len); }

    // Writes what c encoded, as the values c encoded would be written here
    // (fragments cut at the same bytes), and takes c's routing state.
    int putEncoded(const CaptureStream &c);

    // Room for a run of values written straight in their wire form (words
    // in network order, texts with their padding): the place to write at
    // most n bytes when the fragment being written has room to spare for
    // them, else null. Each value would then have gone into the fragment as
    // it stands, so the bytes are those of the values routed one by one.
    // endWireRun(used, endsInWord) then takes the bytes written, telling
    // whether the last value was a word. With null the caller routes the
    // values one by one.
    char *wireRunRoom(u_int n) {
        return static_cast<size_t>(putEnd_ - putAt_) > n ? putAt_ : nullptr;
    }
    void endWireRun(u_int used, bool endsInWord) {
        putAt_ += used;
        if (used) lastPutWord_ = endsInWord;
    }

    // The bytes of the record being read that have arrived in the fragment
    // at hand, for a run of values parsed where they lie: available is set
    // to their number (0 unless decoding). passRead(n) then moves past n of
    // them, as reading those values one by one would.
    const char *readRunAt(size_t &available) const {
        available = decoding() ? static_cast<size_t>(getEnd_ - getAt_) : 0;
        return getAt_;
    }
    void passRead(size_t n) { getAt_ += n; }

    // Ends the current output record, sending it at once when now is set.
    virtual int endofrecord(int now = 1);
    // Moves to the start of the next input record.
    virtual int skiprecord();
    virtual int get_fd() const { return -1; }

    // Routing state read and written by the routable lists.
    int updateMode = 1;      // 0 replace, 1 update and add, 2 update only
    int lookupOverride = 2;  // 2: send the list's own look-up flag
    int ownsOverride = 2;    // 2: send the list's own owning flag
    uint32_t routeContext = 0;
    int transactionCode = 0;
    int socketType = 0;

    // Longest text or byte string accepted when decoding: a bound on what
    // a peer can make us allocate.
    static constexpr uint32_t kMaxDecodedBytes = 64u << 20;

protected:
    XDR xdr_;

    // A window on a record buffer the stream keeps itself: the room left
    // in the fragment being written, and the bytes of the fragment being
    // read that have arrived. Values that fit are moved through it with no
    // call; the rest, and every value of a stream without such a buffer
    // (the windows stay empty), go through the XDR operations, which see
    // the same buffer.
    char *putAt_ = nullptr;
    char *putEnd_ = nullptr;
    const char *getAt_ = nullptr;
    const char *getEnd_ = nullptr;
    // The last value written went as one word, not as opaque bytes.
    bool lastPutWord_ = false;

    // Opaque bytes as xdr_opaque moves them (without the padding). A write
    // that would fill the fragment exactly goes to the operations, which
    // send the fragment at once.
    int putBytes(const char *bytes, u_int n) {
        if (n) lastPutWord_ = false;
        if (static_cast<size_t>(putEnd_ - putAt_) > n) {
            if (n) std::memcpy(putAt_, bytes, n);
            putAt_ += n;
            return 1;
        }
        return XDR_PUTBYTES(&xdr_, bytes, n);
    }
    int getBytes(char *bytes, u_int n) {
        if (static_cast<size_t>(getEnd_ - getAt_) >= n) {
            if (n) std::memcpy(bytes, getAt_, n);
            getAt_ += n;
            return 1;
        }
        return XDR_GETBYTES(&xdr_, bytes, n);
    }

private:
    int putPadded(const char *bytes, u_int len);
    int readOpaque(u_int len, std::vector<char> &out);

    int putWord(uint32_t w) {
        lastPutWord_ = true;
        if (putEnd_ - putAt_ >= 4) {
            w = htonl(w);
            std::memcpy(putAt_, &w, 4);
            putAt_ += 4;
            return 1;
        }
        long l = static_cast<int32_t>(w);
        return XDR_PUTLONG(&xdr_, &l);
    }
    int getWord(uint32_t &w) {
        if (getEnd_ - getAt_ >= 4) {
            std::memcpy(&w, getAt_, 4);
            w = ntohl(w);
            getAt_ += 4;
            return 1;
        }
        long l;
        if (!XDR_GETLONG(&xdr_, &l)) return 0;
        w = static_cast<uint32_t>(l);
        return 1;
    }

    template <class Unit>
    int routeUnit(Unit &v) {
        switch (xdr_.x_op) {
            case XDR_ENCODE:
                return putWord(static_cast<uint32_t>(v));
            case XDR_DECODE: {
                uint32_t w;
                if (!getWord(w)) return 0;
                v = static_cast<Unit>(w);
                return 1;
            }
            case XDR_FREE:
                return 1;
        }
        return 0;
    }
};

// A stream with the logging record operations and no socket of its own.
class NetStream : public ZqStream {
public:
    int endofrecord(int now = 1) override;
    int skiprecord() override;
    virtual void post_ready() {}
};

// An XDR record stream over buffers of its own: records are framed by
// RFC 4506 record marking, fragment for fragment as libtirpc's record
// streams frame them (a fragment is sent when the send buffer is full or the
// record ends). Most values move through the window on the buffers without
// a call. A subclass supplies the bytes' transport.
class RecordStream : public NetStream {
public:
    ~RecordStream() override;

    int endofrecord(int now = 1) override;
    int skiprecord() override;

protected:
    // recvSize and sendSize are the buffer sizes (libtirpc's rounding).
    RecordStream(unsigned recvSize, unsigned sendSize);

    // The transport: like read(2) but -1 at the end of input; like write(2)
    // but all of it or -1.
    virtual int readit(void *buf, int len) = 0;
    virtual int writeit(const char *buf, int len) = 0;
    // Called when a word cannot be read: true when the stream moved on to
    // a record where the word may be, and the read is tried again.
    virtual bool passEmptyRecord() { return false; }

    // (Re)starts both directions: nothing written, nothing arrived, the
    // reader before its first record. With inPlace, the input is the
    // inData_ bytes, read where they lie.
    void resetBuffers(bool inPlace, const char *inData, size_t inSize);
    // endofrecord and skiprecord without their trace lines.
    int endRecord(int now);
    int skipRest();
    // Bytes of the record being read that were read since the last
    // skipRest(), and whether the record being written has any bytes.
    size_t recordRead() const { return recordShown_ - static_cast<size_t>(getEnd_ - getAt_); }
    bool recordWritten() const {
        return fragSent_ || putAt_ != sendBuf_.data() + fragHeader_ + sizeof(uint32_t);
    }
    unsigned sendSize_;

private:
    struct Ops;

    // Writing: sends the fragment in the buffer, marked last when eor.
    int flushOut(bool eor);
    int putLongSlow(uint32_t w);
    int putBytesSlow(const char *bytes, u_int n);
    // Reading: refills the buffer once it is used up; false at the end.
    bool fillInput();
    // Reads n bytes of the input as they stand (fragment marks included).
    bool rawInput(char *out, size_t n);
    bool nextFragment();
    // Makes at least one byte of the fragment being read visible in the
    // window, passing to the record's next fragment; false at its end.
    bool refillWindow();
    int getBytesSlow(char *bytes, u_int n);
    // Bytes of the fragment being read that are not yet read.
    size_t fragmentLeft() const { return static_cast<size_t>(getEnd_ - getAt_) + fragRest_; }

    unsigned recvSize_;
    bool inPlace_ = false;

    // The send buffer: fragHeader_ is where the mark of the fragment being
    // written goes; fragSent_ says a fragment of this record has been sent.
    std::vector<char> sendBuf_;
    size_t fragHeader_ = 0;
    bool fragSent_ = false;
    // The receive buffer (or, in place, the input itself): inEnd_ ends what
    // has arrived. fragRest_ counts the bytes of the fragment being read
    // beyond the window; lastFrag_ says that fragment is its record's last.
    // recordShown_ counts the bytes of the record that were in the window.
    std::vector<char> recvBuf_;
    const char *inEnd_ = nullptr;
    size_t fragRest_ = 0;
    bool lastFrag_ = true;
    size_t recordShown_ = 0;
};

// A record stream over a descriptor (socket or file) or a memory buffer.
// A reader over memory reads the bytes in place.
class NetRecordStream : public RecordStream {
public:
    enum class Mode { Descriptor, Memory };

    // Over a connected socket or an open file; the stream does not close fd.
    static std::unique_ptr<NetRecordStream> overDescriptor(int fd, unsigned bufferSize = 4096);
    // Over memory: writes append to buffer(); reads consume input.
    static std::unique_ptr<NetRecordStream> overMemory(std::vector<char> input = {});
    // Over bytes the caller keeps, unchanged, for the stream's life: reads
    // consume them without a copy of their own.
    static std::unique_ptr<NetRecordStream> overMemory(const char *input, size_t length);

    ~NetRecordStream() override;

    int get_fd() const override { return fd_; }
    // The bytes written so far (memory mode), including record marks.
    const std::vector<char> &buffer() const { return out_; }
    // Hands over the bytes written so far (memory mode), leaving none.
    std::vector<char> takeBuffer() { return std::move(out_); }
    // Replaces the unread input (memory mode) and resets the reader.
    void setInput(std::vector<char> input);
    // Writes (memory mode) go on into output, emptied first: a writer of
    // many records keeps the room of the last one.
    void setOutput(std::vector<char> output) {
        output.clear();
        out_ = std::move(output);
    }

    // Raw socket operations, -1 without a descriptor.
    long read(void *buf, long n);
    long write(const void *buf, long n);

protected:
    int readit(void *buf, int len) override;
    int writeit(const char *buf, int len) override;

private:
    NetRecordStream(Mode mode, int fd, unsigned bufferSize);
    void start();

    Mode mode_;
    int fd_;
    std::vector<char> in_;
    // The unread input (memory mode): in_'s bytes, or the caller's.
    const char *inData_ = nullptr;
    size_t inSize_ = 0;
    std::vector<char> out_;
};

// A stream that only encodes, into memory and without record marks: values
// encoded once, to be written into several records (ZqStream::putEncoded).
class CaptureStream : public ZqStream {
public:
    // Starts with s's routing state.
    explicit CaptureStream(const ZqStream &s);
    ~CaptureStream() override;

    const char *data() const { return buf_.data(); }
    size_t size() const { return static_cast<size_t>(putAt_ - buf_.data()); }
    std::vector<char> bytes() const { return std::vector<char>(data(), data() + size()); }
    // The last value was written as one word (not as opaque bytes): a word
    // that fills a fragment leaves it unsent until the next value.
    bool endsInWord() const { return lastPutWord_; }

    int endofrecord(int now = 1) override;
    int skiprecord() override;

private:
    struct Ops;
    // Makes room for n more bytes beyond those written.
    void reserve(size_t n);
    std::vector<char> buf_;
};
