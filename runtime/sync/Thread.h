// The current-thread record: what the runtime knows of the work the calling
// thread is doing, above all the peer machine it is exchanging with, whose
// protocol version decides which list forms are written and read.
#pragma once

class Machine;
class TransAction;

class Thread {
public:
    // The record of the calling thread; never null.
    static Thread *origin_thread();

    Machine *peerMachine() const { return peer_; }
    // Sets the peer the thread exchanges with (null: no peer).
    void setPeerMachine(Machine *peer) { peer_ = peer; }
    TransAction *currentTransaction() const { return transaction_; }
    void setCurrentTransaction(TransAction *t) { transaction_ = t; }

private:
    Machine *peer_ = nullptr;
    TransAction *transaction_ = nullptr;
};

// Sets the calling thread's peer machine for the scope and restores the
// previous one afterwards.
class PeerScope {
public:
    explicit PeerScope(Machine *peer) : saved_(Thread::origin_thread()->peerMachine()) {
        Thread::origin_thread()->setPeerMachine(peer);
    }
    ~PeerScope() { Thread::origin_thread()->setPeerMachine(saved_); }
    PeerScope(const PeerScope &) = delete;
    PeerScope &operator=(const PeerScope &) = delete;

private:
    Machine *saved_;
};
