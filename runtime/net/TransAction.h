// Transactions: every exchange between the programs is a numbered
// transaction object. Inbound ones are made by the command table's handler
// for a request that arrived; outbound ones are built by their sender and
// handed to a machine queue, which connects and runs them.
//
// A transaction is reference counted: it deletes itself when the last
// reference goes. Its status starts at 1; 0 means it failed.
#pragma once

#include <cstdint>
#include <mutex>

#include "runtime/base/String.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/sync/Semaphore.h"

class Element;
class Machine;
class MachineQueue;
class ZqStream;
template <class T>
class Vector;

class TransAction {
  public:
    TransAction();
    virtual ~TransAction();
    TransAction(const TransAction &) = delete;
    TransAction &operator=(const TransAction &) = delete;

    // Whether an element of a routed object goes on the wire.
    virtual int enableRoute(Element *) { return 1; }
    // The protocol version of this release.
    virtual int remoteVersion();
    // Runs the transaction under the global thread control by default.
    virtual void set_thread_control();
    virtual Vector<int> *specificationVector() { return nullptr; }
    // Reference counts under the transaction's own lock; the labels are for
    // the callers' trace lines. rel_ref deletes the object at 0 and aborts
    // below 0.
    virtual int get_ref(const char *label);
    virtual int rel_ref(const char *label);
    virtual int display_ref();
    virtual uint32_t routeFlag() { return 0; }
    virtual void do_command() = 0;
    virtual void log_trans_start();
    virtual void log_trans_end();

    // One run of an inbound transaction: set_thread_control, then the run.
    // Nonzero when the run is done.
    int reExecute();

    int status() const { return status_; }
    void setStatus(int status) { status_ = status; }
    // The transaction number of the route-flag word.
    virtual int transactionNumber() { return RouteFlag::number(routeFlag()); }

  protected:
    // Holding "Configuration" shared: log_trans_start, do_command and
    // log_trans_end, or validateFailure when the request does not
    // validate. Nonzero when the run is done.
    int runOnce();
    // Validation before do_command; 0 makes reExecute call
    // validateFailure instead. The base accepts every transaction.
    virtual int validate() { return 1; }
    virtual int validateFailure() { return 1; }

    int status_ = 1;

  private:
    Semaphore lock_{1, 0};
    int refCount_ = 0;
};

// A transaction received on a connection.
class InboundTransAction : public TransAction {
  public:
    InboundTransAction(ZqStream &stream, Machine *peer);
    ~InboundTransAction() override;

    // Nonzero refuses the request; the base accepts every sender.
    virtual int commandFilter() { return 0; }
    // Called instead of do_command when validation fails: status 1.
    int validateFailure() override;
    // The route-flag word that arrived with the request.
    uint32_t routeFlag() override;
    // Writes v and ends the record; the XDR result.
    int send_ack(int v);

    ZqStream &stream() const { return *stream_; }
    Machine *peer() const { return peer_; }
    void *data = nullptr;

  protected:
    ZqStream *stream_;
    Machine *peer_;
};

// A command issued by a user: the request names the user.
class ZqUserCommand : public InboundTransAction {
  public:
    ZqUserCommand(ZqStream &stream, Machine *peer) : InboundTransAction(stream, peer) {}
    ~ZqUserCommand() override;
    const string &userName() const { return userName_; }
    void setUserName(const string &name) { userName_ = name; }

  protected:
    string userName_;
};

// A transaction this process sends. The queue it is handed to connects,
// writes the transaction's header, runs it and, after a failure, asks
// reInit: 0 give up (the class's give-up action has run), 1 try the same
// target again, 2 the transaction has queued itself elsewhere.
class OutboundTransAction : public TransAction {
  public:
    static constexpr int kGiveUp = 0;
    static constexpr int kRetry = 1;
    static constexpr int kRequeued = 2;

    OutboundTransAction(int number, SocketType type);
    ~OutboundTransAction() override;

    // (target kind << 24) | number | (source kind << 28).
    uint32_t routeFlag() override;
    int transactionNumber() override { return number_; }

    // Runs the transaction on a connected stream: writes the header, then
    // one run (without the global thread control, which an outbound
    // transaction never holds while it waits for its peer). Answers the
    // status.
    virtual int executeCommand(ZqStream *stream);
    // Whether the transaction's answer may be read after the requests of
    // the transactions behind it went out on the same connection: a queue
    // then sends several requests before it reads their answers in order
    // (see MachineQueue). Such a transaction's run does what part() says.
    virtual bool pipelined() const { return false; }
    enum class Part { Whole, Request, Answer };
    // For a pipelined transaction: the header and the request, then later
    // the answer. Each answers the status.
    int sendRequest(ZqStream *stream);
    int receiveAnswer(ZqStream *stream);
    // The queue took the transaction (nonzero: it stays; 0: the queue
    // refuses it), and the transaction left its queue.
    virtual int enqueued(MachineQueue *queue);
    virtual void dequeued();
    // About to be tried again after a failure.
    virtual void requeue() {}
    // The queue begins with it.
    virtual void start() {}
    // The queue drops it without sending it (purge, cancel, or leaveQueue).
    virtual void purge() {}
    virtual void cancel() {}
    // After a failed attempt; attempts counts the failures so far.
    virtual int reInit(int attempts) { return kRetry; }

    // Reads an acknowledgement; the XDR result.
    int receive_ack(int &v);

    // Takes the transaction off the queue it waits on: its purge runs, it
    // is dequeued and the queue's reference goes (the transaction with it
    // when nobody else holds one). One in the middle of an attempt leaves
    // when the attempt ends, without a retry. 1 when a queue held it.
    int leaveQueue();

    int number() const { return number_; }
    SocketType socketType() const { return socketType_; }
    ZqStream *stream() const { return stream_; }
    // The queue holding the transaction, or null (for information: it may
    // change at any time).
    MachineQueue *queue();

    // Kinds of the route-flag word. The source is the process's own kind
    // unless set; the target is the queue's unless set.
    int routeSource() const { return source_; }
    int routeTarget() const { return target_; }
    void setRouteSource(int kind) { source_ = kind; }
    void setRouteTarget(int kind) { target_ = kind; }

  protected:
    // What the run in progress is to do (Whole outside the two calls above).
    Part part() const { return part_; }

    ZqStream *stream_ = nullptr;

  private:
    friend class MachineQueue;
    int exchange(ZqStream *stream, Part part);
    Part part_ = Part::Whole;
    // Set by the queue that takes the transaction, cleared by that queue
    // only, under queueLock_.
    void attachQueue(MachineQueue *queue);
    void detachQueue(MachineQueue *queue);

    int number_;
    SocketType socketType_;
    int source_;
    int target_ = -1;
    std::mutex queueLock_;
    MachineQueue *queue_ = nullptr;
};

// The end of a queue's transmission: number 0, ends the record. It gives up
// the global thread control instead of taking it.
class EOTCmd : public OutboundTransAction {
  public:
    explicit EOTCmd(SocketType type = ZQ_SOCKET_STREAM) : OutboundTransAction(0, type) {}
    void set_thread_control() override;
    void do_command() override;
};

// The transaction trace lines: "%s: Transaction[%p] reference count
// incremented to %d\n" and its decremented form.
void traceTransactionRef(const char *label, const void *t, int count, bool incremented);

// The kind this process writes as the source of its route-flag words.
int localRouteKind();
void setLocalRouteKind(int kind);
