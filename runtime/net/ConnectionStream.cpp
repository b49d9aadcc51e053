#include "runtime/net/ConnectionStream.h"

#include "runtime/base/Log.h"

ConnectionStream::ConnectionStream(std::unique_ptr<Transport> transport, unsigned bufferSize)
    : RecordStream(bufferSize, bufferSize), transport_(std::move(transport)) {
    resetBuffers(false, nullptr, 0);
    // A fresh record stream must move to its first record before it reads;
    // this reads nothing.
    skipRest();
}

ConnectionStream::~ConnectionStream() = default;

int ConnectionStream::endofrecord(int now) {
    int rc = endRecord(now);
    dprintfx(D::XDR, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", get_fd());
    if (rc && now && !transport_->flush()) rc = 0;
    if (!rc) broken_ = true;
    return rc;
}

int ConnectionStream::skiprecord() {
    dprintfx(D::XDR, "%s, fd = %d.\n", "bool_t NetStream::skiprecord()", get_fd());
    // The header was the last thing read: the rest of the record is the
    // handler's request.
    if (bodyProtected_ && recordRead() == bodyStart_) {
        bodyProtected_ = false;
        return 1;
    }
    return skipRequest();
}

int ConnectionStream::skipRequest() {
    bodyProtected_ = false;
    if (atBoundary()) return 1;
    if (!skipRest()) {
        broken_ = true;
        return 0;
    }
    return 1;
}

int ConnectionStream::skipEmptyRecord() {
    if (!skipRequest()) return 0;
    // At a boundary the record stream reads the next fragment header only
    // when asked to skip once more.
    if (!skipRest()) {
        broken_ = true;
        return 0;
    }
    return 1;
}

bool ConnectionStream::passEmptyRecord() {
    // XDR records are made of 4-byte units, so a word that cannot be read
    // at a record's start means the record is empty. A failed transport is
    // never read again.
    if (!atBoundary() || broken_) return false;
    if (!skipRest()) {
        broken_ = true;
        return false;
    }
    return true;
}

void ConnectionStream::shutdown() {
    if (transport_) transport_->shutdown();
}

// The end of input is -1 here.
int ConnectionStream::readit(void *buf, int len) {
    long got = transport_->read(buf, len);
    if (got <= 0) {
        broken_ = true;
        return -1;
    }
    return static_cast<int>(got);
}

int ConnectionStream::writeit(const char *buf, int len) {
    long put = transport_->write(buf, len);
    if (put != len) {
        broken_ = true;
        return -1;
    }
    return len;
}

bool streamUsable(ZqStream &s) {
    if (auto *c = dynamic_cast<ConnectionStream *>(&s)) return c->usable();
    return s.get_fd() >= 0;
}
