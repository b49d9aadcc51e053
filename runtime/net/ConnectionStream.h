// ConnectionStream: the XDR record stream of one connection (or one
// datagram), reading and writing through its Transport, which it owns.
//
// Records follow RFC 5531 record marking (libtirpc's xdrrec underneath). A
// writer ends each record with endofrecord(1). A reader may call
// skiprecord() before each record or after it: the stream knows when it
// stands at a record boundary, and skiprecord() there does nothing, so no
// record is ever skipped unread.
//
// Some senders end a record a second time, leaving an empty record behind
// it. No reader wants an empty record: a record's first word read that
// finds the record empty passes to the next record, so the empty record is
// never taken for the end of a request or of the connection.
//
// A transaction's first record begins with its header (route-flag word and
// protocol version). Once the header is read (markBodyStart), a skiprecord()
// before any further read keeps the record, so a handler may read the rest
// of its request as if it were a record of its own; skipRequest() drops the
// rest of the record whatever was read.
//
// The stream remembers when the transport failed, so that whoever ran a
// transaction on it can tell whether the connection may carry the next one.
#pragma once

#include <memory>

#include "runtime/net/Transport.h"
#include "runtime/stream/ZqStream.h"

class ConnectionStream : public NetStream {
  public:
    explicit ConnectionStream(std::unique_ptr<Transport> transport, unsigned bufferSize = 4096);
    ~ConnectionStream() override;

    int endofrecord(int now = 1) override;
    int skiprecord() override;
    int get_fd() const override { return transport_ ? transport_->fd() : -1; }

    // The header of the first record has been read.
    void markBodyStart() { bodyProtected_ = true; }
    // Drops the rest of the current record.
    int skipRequest();
    // Drops the rest of the current record and then the next one, which
    // the sender ended without content (a second end of record).
    int skipEmptyRecord();
    // Bytes written since the last end of record.
    bool hasPendingOutput() const { return pendingOutput_; }

    Transport *transport() const { return transport_.get(); }
    // False once a read or write failed or the peer closed.
    bool usable() const { return !broken_; }
    void markBroken() { broken_ = true; }
    // Stops the connection; a thread blocked in a read on it wakes up.
    void shutdown();

    // The route-flag word and protocol version of the transaction that
    // arrived last (inbound side).
    uint32_t arrivedRouteFlag = 0;
    int peerVersion = 0;

  private:
    struct Ops;
    static int readit(void *handle, void *buf, int len);
    static int writeit(void *handle, void *buf, int len);
    void noteRead();
    // At a record's start, drops the record, which ended before its first word.
    int passEmptyRecord();
    void noteWrite() { pendingOutput_ = true; }

    XDR inner_;
    std::unique_ptr<Transport> transport_;
    bool broken_ = false;
    bool atBoundary_ = true;
    bool bodyProtected_ = false;
    bool pendingOutput_ = false;
};

// Whether a stream handed to a transaction still has its connection.
bool streamUsable(ZqStream &s);
