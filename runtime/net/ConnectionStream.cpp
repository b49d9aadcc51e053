#include "runtime/net/ConnectionStream.h"

#include <cstring>

#include "runtime/base/Log.h"

// The outer XDR's operations: each forwards to the record stream inside
// and notes what it did, so that the stream knows where it stands.
struct ConnectionStream::Ops {
    static ConnectionStream *self(XDR *x) { return static_cast<ConnectionStream *>(x->x_private); }
    static XDR *inner(XDR *x) {
        ConnectionStream *s = self(x);
        s->inner_.x_op = x->x_op;
        return &s->inner_;
    }
    static bool_t getlong(XDR *x, long *v) {
        bool_t ok = XDR_GETLONG(inner(x), v);
        while (!ok && self(x)->passEmptyRecord()) ok = XDR_GETLONG(inner(x), v);
        if (ok) self(x)->noteRead();
        return ok;
    }
    static bool_t putlong(XDR *x, const long *v) {
        self(x)->noteWrite();
        return XDR_PUTLONG(inner(x), v);
    }
    static bool_t getbytes(XDR *x, char *p, u_int n) {
        bool_t ok = XDR_GETBYTES(inner(x), p, n);
        if (ok) self(x)->noteRead();
        return ok;
    }
    static bool_t putbytes(XDR *x, const char *p, u_int n) {
        self(x)->noteWrite();
        return XDR_PUTBYTES(inner(x), p, n);
    }
    static u_int getpostn(XDR *x) { return XDR_GETPOS(inner(x)); }
    static bool_t setpostn(XDR *x, u_int pos) { return XDR_SETPOS(inner(x), pos); }
    static int32_t *inlined(XDR *x, u_int n) {
        int32_t *p = XDR_INLINE(inner(x), n);
        if (p) {
            if (x->x_op == XDR_DECODE)
                self(x)->noteRead();
            else
                self(x)->noteWrite();
        }
        return p;
    }
    static void destroy(XDR *) {}
    static bool_t control(XDR *x, int request, void *info) {
        return inner(x)->x_ops->x_control ? inner(x)->x_ops->x_control(inner(x), request, info)
                                          : FALSE;
    }
    static const XDR::xdr_ops table;
};

const XDR::xdr_ops ConnectionStream::Ops::table = {
    ConnectionStream::Ops::getlong,  ConnectionStream::Ops::putlong,
    ConnectionStream::Ops::getbytes, ConnectionStream::Ops::putbytes,
    ConnectionStream::Ops::getpostn, ConnectionStream::Ops::setpostn,
    ConnectionStream::Ops::inlined,  ConnectionStream::Ops::destroy,
    ConnectionStream::Ops::control,
};

ConnectionStream::ConnectionStream(std::unique_ptr<Transport> transport, unsigned bufferSize)
    : transport_(std::move(transport)) {
    std::memset(&inner_, 0, sizeof inner_);
    xdrrec_create(&inner_, bufferSize, bufferSize, this, readit, writeit);
    // A fresh record stream must move to its first record before it reads;
    // this reads nothing.
    xdrrec_skiprecord(&inner_);
    xdr_.x_ops = &Ops::table;
    xdr_.x_private = this;
    xdr_.x_op = XDR_ENCODE;
}

ConnectionStream::~ConnectionStream() {
    xdr_destroy(&inner_);
    xdr_.x_ops = nullptr;  // nothing left for the base to destroy
}

void ConnectionStream::noteRead() {
    atBoundary_ = false;
    bodyProtected_ = false;
}

int ConnectionStream::endofrecord(int now) {
    int rc = xdrrec_endofrecord(&inner_, now ? TRUE : FALSE);
    dprintfx(D::XDR, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", get_fd());
    pendingOutput_ = false;
    if (rc && now && !transport_->flush()) rc = 0;
    if (!rc) broken_ = true;
    return rc;
}

int ConnectionStream::skiprecord() {
    dprintfx(D::XDR, "%s, fd = %d.\n", "bool_t NetStream::skiprecord()", get_fd());
    if (bodyProtected_) {
        bodyProtected_ = false;
        return 1;
    }
    return skipRequest();
}

int ConnectionStream::skipRequest() {
    bodyProtected_ = false;
    if (atBoundary_) return 1;
    int rc = xdrrec_skiprecord(&inner_);
    if (!rc) {
        broken_ = true;
        return 0;
    }
    atBoundary_ = true;
    return 1;
}

int ConnectionStream::skipEmptyRecord() {
    if (!skipRequest()) return 0;
    // At a boundary the record stream reads the next fragment header only
    // when asked to skip once more.
    if (!xdrrec_skiprecord(&inner_)) {
        broken_ = true;
        return 0;
    }
    return 1;
}

int ConnectionStream::passEmptyRecord() {
    // XDR records are made of 4-byte units, so a word that cannot be read
    // at a record's start means the record is empty. A failed transport is
    // never read again.
    if (!atBoundary_ || broken_) return 0;
    if (!xdrrec_skiprecord(&inner_)) {
        broken_ = true;
        return 0;
    }
    return 1;
}

void ConnectionStream::shutdown() {
    if (transport_) transport_->shutdown();
}

// xdrrec's reader loops on a 0-byte read, so the end of input is -1 here.
int ConnectionStream::readit(void *handle, void *buf, int len) {
    auto *self = static_cast<ConnectionStream *>(handle);
    long got = self->transport_->read(buf, len);
    if (got <= 0) {
        self->broken_ = true;
        return -1;
    }
    return static_cast<int>(got);
}

int ConnectionStream::writeit(void *handle, void *buf, int len) {
    auto *self = static_cast<ConnectionStream *>(handle);
    long put = self->transport_->write(buf, len);
    if (put != len) {
        self->broken_ = true;
        return -1;
    }
    return len;
}

bool streamUsable(ZqStream &s) {
    if (auto *c = dynamic_cast<ConnectionStream *>(&s)) return c->usable();
    return s.get_fd() >= 0;
}
