// ConnectionStream: the XDR record stream of one connection (or one
// datagram), reading and writing through its Transport, which it owns.
//
// Records follow RFC 5531 record marking, cut into fragments as libtirpc's
// record streams cut them (the record stream's own buffers). A writer ends each record with endofrecord(1). A reader may call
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

class ConnectionStream : public RecordStream {
  public:
    explicit ConnectionStream(std::unique_ptr<Transport> transport, unsigned bufferSize = 4096);
    ~ConnectionStream() override;

    int endofrecord(int now = 1) override;
    int skiprecord() override;
    int get_fd() const override { return transport_ ? transport_->fd() : -1; }

    // The header of the first record has been read.
    void markBodyStart() {
        bodyProtected_ = true;
        bodyStart_ = recordRead();
    }
    // Drops the rest of the current record.
    int skipRequest();
    // Drops the rest of the current record and then the next one, which
    // the sender ended without content (a second end of record).
    int skipEmptyRecord();
    // Bytes written since the last end of record.
    bool hasPendingOutput() const { return recordWritten(); }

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

  protected:
    int readit(void *buf, int len) override;
    int writeit(const char *buf, int len) override;
    // At a record's start, drops the record, which ended before its first word.
    bool passEmptyRecord() override;

  private:
    // Nothing of the record being read has been read.
    bool atBoundary() const { return recordRead() == 0; }

    std::unique_ptr<Transport> transport_;
    bool broken_ = false;
    bool bodyProtected_ = false;
    size_t bodyStart_ = 0;
};

// Whether a stream handed to a transaction still has its connection.
bool streamUsable(ZqStream &s);
