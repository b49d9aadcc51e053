// Record streams: XDR (libtirpc's xdrrec record marking) over a socket or
// file descriptor or over memory. One stream object both encodes and
// decodes; its direction decides what route() does. The stream also carries
// the routing state that the lists read and write while they travel.
#pragma once

#include <rpc/xdr.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "runtime/base/String.h"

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

private:
    template <class Unit>
    int routeUnit(Unit &v) {
        long l;
        switch (xdr_.x_op) {
            case XDR_ENCODE:
                l = static_cast<long>(v);
                return XDR_PUTLONG(&xdr_, &l);
            case XDR_DECODE:
                if (!XDR_GETLONG(&xdr_, &l)) return 0;
                v = static_cast<Unit>(l);
                return 1;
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

// An XDR record stream. The transport is a descriptor (socket or file) or a
// memory buffer; records are framed by RFC 4506 record marking either way.
class NetRecordStream : public NetStream {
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

    // Raw socket operations, -1 without a descriptor.
    long read(void *buf, long n);
    long write(const void *buf, long n);

private:
    NetRecordStream(Mode mode, int fd, unsigned bufferSize);
    static int readit(void *handle, void *buf, int len);
    static int writeit(void *handle, void *buf, int len);
    void createXdr();

    Mode mode_;
    int fd_;
    unsigned bufferSize_;
    // A reader of bytes in memory needs little room to write; its buffers
    // are made (and zeroed) for every record read.
    unsigned sendSize_;
    std::vector<char> in_;
    // The unread input: in_'s bytes, or the caller's.
    const char *inData_ = nullptr;
    size_t inSize_ = 0;
    size_t inPos_ = 0;
    std::vector<char> out_;
};
