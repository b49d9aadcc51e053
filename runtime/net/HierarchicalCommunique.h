// HierarchicalCommunique: one payload delivered to a list of destination
// machines through a tree, so that the originator sends to a few machines
// and each of them passes the communique on.
//
// The tree: the destinations in list order are the nodes 0..n-1; the
// originator sends to nodes 0..k-1 (k the fan-out) and node i sends to nodes
// k*(i+1) .. k*(i+1)+k-1. A node that cannot be reached is recorded as a
// failed destination, and its sender takes its children over, so every
// node that can be reached gets the payload whatever failed above it.
//
// Each node decodes the payload (through the payload's factory), delivers
// it (HierarchicalData::deliver), and forwards the communique to its
// children. With the flag set a node acknowledges its sender only once the
// payload is delivered, and a delivery the payload refused is a failure of
// that node; with the flag clear a node acknowledges on receipt. A node
// sends to its children at once, each on a connection and thread of its
// own under the connection's time limits, so a node that stalls holds up
// only its own subtree.
//
// Failures come back to the originator's payload: the originator's own
// sends are recorded in its payload, and a node that finds failures sends
// them to the originator (HierarchicalFailure, 102), whose handler gives
// them to a payload of the same kind; reportFailure is called on each.
//
// Wire form of HierarchicalMessage (103), after the header: originator
// (string), source kind, target kind, flag, fan-out, the receiving node's
// index (ints), the destination names (an array of strings), the payload
// (an element). The receiver answers one int: 1 received (with the flag:
// the payload's answer to deliver), -1 the payload could not be read.
// HierarchicalFailure (102) carries the payload with its failed
// destinations and is answered 1.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "lib/Vector.h"
#include "runtime/model/HierarchicalData.h"
#include "runtime/net/TransAction.h"

class HierarchicalCommunique {
  public:
    static constexpr int kMessage = 103;
    static constexpr int kFailure = 102;
    static constexpr int kDefaultFanout = 2;

    HierarchicalCommunique(int fromKind, int toKind, int flag);
    ~HierarchicalCommunique();
    HierarchicalCommunique(const HierarchicalCommunique &) = delete;
    HierarchicalCommunique &operator=(const HierarchicalCommunique &) = delete;

    void destination(const string &name);
    void destination(const Vector<string> &names);
    int destinationCount() const { return static_cast<int>(destinations_.size()); }
    const string &destinationAt(int i) const { return destinations_[static_cast<size_t>(i)]; }

    // The payload; the communique holds its own reference.
    void data(HierarchicalData *payload);
    HierarchicalData *data() const { return data_; }

    void originator(const string &name) { originator_ = name; }
    const string &originator() const { return originator_; }
    void setFanout(int k) { fanout_ = k > 0 ? k : 1; }
    int fanout() const { return fanout_; }
    int fromKind() const { return fromKind_; }
    int toKind() const { return toKind_; }
    int flag() const { return flag_; }
    // This node's place in the destination list; -1 where the communique
    // was made.
    int index() const { return index_; }
    // A number that names the communique in this process.
    int id() const { return id_; }

    // Thread bodies; each owns the communique and deletes it at its end.
    // rootSend: this process is the originator; its payload's reportFailure
    // is called when a destination failed. forward: this node passes the
    // communique on (to every destination when it was made here) and sends
    // the failures it finds to the originator.
    static void rootSend(void *communique);
    static void forward(void *communique);

    // The same on the calling thread; the number of failed destinations
    // found here.
    int sendFromRoot();
    int forwardFromNode();

    // A communique read from s (the wire form above, after the header), or
    // null.
    static HierarchicalCommunique *decode(ZqStream &s);

    // Failed destinations with their error codes.
    using Failures = std::vector<std::pair<string, int>>;

    // The payload as encoded for the peer the calling thread speaks to
    // (its protocol version) on s: encoded once per version and routing
    // state and then kept, so that every child of that version is sent the
    // same bytes. Null when the payload could not be encoded.
    const CaptureStream *payloadFor(const ZqStream &s);

  private:
    std::vector<int> children(int node) const;
    // Sends to node and, when it fails, to its children in its place;
    // failures are added to failed.
    void sendTo(int node, Failures &failed);
    // sendTo for each of nodes at once; failures are added in the nodes'
    // order.
    void sendToAll(const std::vector<int> &nodes, Failures &failed);
    static void sendBranch(void *branch);
    // Sends the communique to one node: 0 on success, else an error code.
    // Several run at once: it only reads the communique.
    int sendOne(int node);
    void reportToOriginator(const Failures &failed);

    int fromKind_, toKind_, flag_;
    int fanout_ = kDefaultFanout;
    int index_ = -1;
    int id_;
    string originator_;
    std::vector<string> destinations_;
    HierarchicalData *data_ = nullptr;

    struct Encoding {
        int version;
        uint32_t routeContext;
        int transactionCode, socketType, updateMode, lookupOverride, ownsOverride;
        std::unique_ptr<CaptureStream> bytes;
    };
    std::mutex encodingsLock_;
    std::vector<Encoding> encodings_;
};

// HierarchicalMessage (103): a communique arriving from the node above.
class HierarchicalMessageIn : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    // Runs without the global thread control: delivery and forwarding are
    // the communique's.
    void set_thread_control() override;
    void do_command() override;
};

// HierarchicalFailure (102): failed destinations for a payload of this
// originator.
class HierarchicalFailureIn : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};
