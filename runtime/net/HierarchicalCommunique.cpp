/*
 * Sends one payload down a tree of machines, takes it in on each of them and returns failures to
 * the originator. When sending, sendFromRoot or forwardFromNode gives the child nodes to
 * sendToAll, which runs sendTo for each; sendTo calls sendOne and, for a node that was not
 * reached, goes on to that node's children. When receiving, HierarchicalMessageIn decodes the
 * communique, answers its sender and starts forward for the next level. Branches running at once
 * share the communique and its kept encodings, so destinations, fan-out and payload must be set
 * before sending starts.
 */
#include "runtime/net/HierarchicalCommunique.h"

#include <sys/socket.h>

#include "runtime/base/Log.h"
#include "runtime/model/Machine.h"
#include "runtime/model/ZqMachine.h"
#include "runtime/net/Connection.h"
#include "runtime/process/NetProcess.h"
#include "runtime/process/Routes.h"
#include "runtime/sync/Thread.h"

namespace {
// Decoded communiques draw from this counter too, so the id in a log line is local to the process
// and is not sent along.
std::atomic<int> nextId{1};
constexpr int kMaxDestinations = 100000;
constexpr int kFailureAttempts = 3;

// The process's own route kind comes first; the kind passed in serves only when localRouteKind()
// is 0.
int localKindOr(int kind) {
    return localRouteKind() ? localRouteKind() : kind;
}

// HierarchicalMessage (103) to one node, run on a connection of its own.
class MessageOut : public OutboundTransAction {
  public:
    MessageOut(HierarchicalCommunique &c, int node)
        : OutboundTransAction(HierarchicalCommunique::kMessage, ZQ_SOCKET_STREAM),
          communique_(c),
          node_(node) {
        setRouteSource(localKindOr(c.fromKind()));
        setRouteTarget(c.toKind());
    }
    void do_command() override {
        stream_->encode();
        if (!wire(*stream_) || !stream_->endofrecord(1) || !receive_ack(answer)) status_ = 0;
    }
    int wire(ZqStream &s);
    // Starts at -1, the same value a receiver sends when it cannot read the payload, so sendOne
    // handles silence and an unreadable payload alike.
    int answer = -1;

  private:
    HierarchicalCommunique &communique_;
    int node_;
};

// HierarchicalFailure (102): the payload with its failed destinations.
class FailureOut : public OutboundTransAction {
  public:
    FailureOut(HierarchicalData *payload, int fromKind)
        : OutboundTransAction(HierarchicalCommunique::kFailure, ZQ_SOCKET_STREAM),
          payload_(payload) {
        // The transaction is queued and can outlive the communique, which forward deletes, so it
        // needs a payload reference of its own.
        payload_->get_ref("FailureOut");
        setRouteSource(localKindOr(fromKind));
        setRouteTarget(fromKind);
    }
    ~FailureOut() override { payload_->rel_ref("FailureOut"); }
    void do_command() override {
        stream_->encode();
        int ack = 0;
        if (!stream_->route(static_cast<Element *>(payload_)) || !stream_->endofrecord(1) ||
            !receive_ack(ack))
            status_ = 0;
    }
    // With kFailureAttempts at 3, an attempts value of 2 asks for another try and 3 gives up with
    // a log line.
    int reInit(int attempts) override {
        if (attempts < kFailureAttempts) return kRetry;
        dprintfx(D::ALWAYS, "%s: The failed destinations of a communique could not be reported.\n",
                 programName());
        return kGiveUp;
    }

  private:
    HierarchicalData *payload_;
};
}  // namespace

HierarchicalCommunique::HierarchicalCommunique(int fromKind, int toKind, int flag)
    : fromKind_(fromKind), toKind_(toKind), flag_(flag), id_(nextId++) {}

HierarchicalCommunique::~HierarchicalCommunique() {
    data(nullptr);
}

void HierarchicalCommunique::destination(const string &name) {
    destinations_.push_back(name);
}

void HierarchicalCommunique::destination(const Vector<string> &names) {
    for (int i = 0; i < names.size(); ++i) destinations_.push_back(names[i]);
}

// The new reference is taken before the old one is released, so setting the payload already held
// cannot drop its last reference. Null just releases, which is how the destructor uses it.
void HierarchicalCommunique::data(HierarchicalData *payload) {
    static const char *const label = "void HierarchicalCommunique::data(HierarchicalData*)";
    if (payload) payload->get_ref(label);
    if (data_) data_->rel_ref(label);
    data_ = payload;
}

// With fan-out 2 and 7 destinations, node -1 (the originator) gives 0 and 1, node 0 gives 2 and 3,
// and node 2 gives only 6, because the list ends there. The product is formed as a long since a
// decoded fan-out has no upper limit.
std::vector<int> HierarchicalCommunique::children(int node) const {
    std::vector<int> out;
    long first = static_cast<long>(fanout_) * (node + 1);
    for (long i = first; i < first + fanout_ && i < destinationCount(); ++i)
        out.push_back(static_cast<int>(i));
    return out;
}

// The fields must go out in exactly the order decode reads them. The node number written here
// becomes the receiver's index_, from which it works out its own children.
int MessageOut::wire(ZqStream &s) {
    string originator = communique_.originator();
    int from = communique_.fromKind(), to = communique_.toKind(), flag = communique_.flag();
    int fanout = communique_.fanout(), node = node_, count = communique_.destinationCount();
    if (!s.route(originator) || !s.route(from) || !s.route(to) || !s.route(flag) ||
        !s.route(fanout) || !s.route(node) || !s.route(count))
        return 0;
    for (int i = 0; i < count; ++i) {
        string name = communique_.destinationAt(i);
        if (!s.route(name)) return 0;
    }
    const CaptureStream *payload = communique_.payloadFor(s);
    return payload && s.putEncoded(*payload);
}

const CaptureStream *HierarchicalCommunique::payloadFor(const ZqStream &s) {
    const int version = peerProtocolVersion();
    std::lock_guard<std::mutex> guard(encodingsLock_);
    // An encoding is shared only when the protocol version and all the stream's routing settings
    // match, since a child with other settings may need other bytes.
    for (const Encoding &e : encodings_) {
        if (e.version == version && e.routeContext == s.routeContext &&
            e.transactionCode == s.transactionCode && e.socketType == s.socketType &&
            e.updateMode == s.updateMode && e.lookupOverride == s.lookupOverride &&
            e.ownsOverride == s.ownsOverride)
            return e.bytes.get();
    }
    // Encoded under the lock: the other children of this version wait for
    // these bytes rather than encode their own.
    auto bytes = std::make_unique<CaptureStream>(s);
    // A failed encoding is not kept, so the next child that asks tries again.
    if (!bytes->route(static_cast<Element *>(data_))) return nullptr;
    // The bytes sit behind a unique_ptr, so pointers already given to other sending threads stay
    // valid when the vector grows.
    encodings_.push_back({version, s.routeContext, s.transactionCode, s.socketType, s.updateMode,
                          s.lookupOverride, s.ownsOverride, std::move(bytes)});
    return encodings_.back().bytes.get();
}

HierarchicalCommunique *HierarchicalCommunique::decode(ZqStream &s) {
    string originator;
    int from = 0, to = 0, flag = 0, fanout = 0, node = 0, count = 0;
    if (!s.route(originator) || !s.route(from) || !s.route(to) || !s.route(flag) ||
        !s.route(fanout) || !s.route(node) || !s.route(count))
        return nullptr;
    // Checked before the names are read, because count drives the loop below and node later
    // indexes destinations_ without a check. With count 5, nodes 0 to 4 pass; count 0 is refused
    // for every node.
    if (count < 0 || count > kMaxDestinations || node < 0 || node >= count || fanout < 1)
        return nullptr;
    auto c = std::make_unique<HierarchicalCommunique>(from, to, flag);
    c->originator_ = originator;
    c->fanout_ = fanout;
    c->index_ = node;
    for (int i = 0; i < count; ++i) {
        string name;
        if (!s.route(name)) return nullptr;
        c->destinations_.push_back(name);
    }
    Element *e = nullptr;
    if (!Element::route_decode(s, e)) return nullptr;
    auto *payload = dynamic_cast<HierarchicalData *>(e);
    // An element of another type is given back here, as no communique has taken a reference to it;
    // the half-built communique goes with its unique_ptr.
    if (!payload) {
        e->deallocate();
        return nullptr;
    }
    c->data(payload);
    return c.release();
}

// Runs on several threads at once, one per node. A missing NetProcess or a port of 0 or less
// counts as a failed connection, so the caller takes over the node's children just as for a dead
// machine.
int HierarchicalCommunique::sendOne(int node) {
    const string &host = destinationAt(node);
    NetProcess *process = NetProcess::theNetProcess;
    int port = process ? process->daemonPort(toKind_, ZQ_SOCKET_STREAM) : 0;
    int error = 0;
    std::unique_ptr<ConnectionStream> conn;
    if (port > 0) conn = Connection::open(host.c_str(), port, SOCK_STREAM, &error);
    if (!conn) {
        dprintfx(D::HIERARCHICAL, "%s: Cannot connect to %s for communique %d.\n", programName(),
                 host.c_str(), id_);
        return HIC_CANNOT_CONNECT;
    }
    MessageOut t(*this, node);
    t.get_ref("int HierarchicalCommunique::sendOne(int)");
    Machine *peer = Machine::find_machine(host, 1);
    int sent;
    {
        // payloadFor picks the encoding by the calling thread's peer version, so the peer must be
        // in scope while the message is written. The scope ends before the peer's reference is
        // released.
        PeerScope scope(peer);
        sent = t.executeCommand(conn.get());
    }
    if (peer) peer->rel_ref("int HierarchicalCommunique::sendOne(int)");
    if (sent && conn->usable()) {
        EOTCmd eot;
        eot.executeCommand(conn.get());
    }
    // A node that took the connection but died before its answer is as
    // unreached as one that refused it: no word on the step came from it.
    if (!sent || t.answer < 0) return HIC_CANNOT_CONNECT;
    // Answer 0 means the node has the communique but its payload refused delivery. This is told
    // apart from an unreached node because such a node still forwards.
    if (flag_ && t.answer == 0) return HIC_DELIVERY_FAILED;
    return 0;
}

void HierarchicalCommunique::sendTo(int node, Failures &failed) {
    int error = sendOne(node);
    if (error == 0) return;
    // A node that only failed delivery passes the communique on itself, so sending to its children
    // from here would reach them twice. If node 0 of 7 is dead with fan-out 2, nodes 2 and 3 are
    // sent from here, and 6 as well should 2 also fail.
    failed.emplace_back(destinationAt(node), error);
    // The node's subtree is reached from here instead.
    if (error != HIC_DELIVERY_FAILED) sendToAll(children(node), failed);
}

namespace {
// One branch of sendToAll on a thread of its own.
struct Branch {
    HierarchicalCommunique *communique;
    int node;
    HierarchicalCommunique::Failures failed;
    int thread = 0;  // the joinable thread's number; 0 when sent inline
};
}  // namespace

void HierarchicalCommunique::sendBranch(void *branch) {
    auto *b = static_cast<Branch *>(branch);
    b->communique->sendTo(b->node, b->failed);
}

void HierarchicalCommunique::sendToAll(const std::vector<int> &nodes, Failures &failed) {
    if (nodes.empty()) return;
    // Each node on a thread of its own, the last on this one, so that a
    // slow or dead node holds up only its own subtree. A thread that cannot
    // be started sends inline: late rather than never.
    std::vector<Branch> branches(nodes.size());
    ThreadAttrs joinable;
    joinable.detached = false;
    for (size_t i = 0; i < nodes.size(); ++i) {
        // The started threads hold pointers into branches, so the vector is sized once and must
        // not grow.
        Branch &b = branches[i];
        b.communique = this;
        b.node = nodes[i];
        if (i + 1 == nodes.size()) break;
        int rc = Thread::start(joinable, sendBranch, &b, "HierarchicalCommunique::sendTo");
        b.thread = rc > 0 ? rc : 0;
        if (!b.thread) sendBranch(&b);
    }
    sendBranch(&branches.back());
    // The failures in the order of the nodes, whatever order they ended in.
    for (Branch &b : branches) {
        // The join comes before the branch's failures are read, and every started thread is joined
        // before branches goes out of scope. It also means no branch still uses the communique
        // when this returns.
        if (b.thread) Thread::join(b.thread);
        failed.insert(failed.end(), b.failed.begin(), b.failed.end());
    }
}

int HierarchicalCommunique::sendFromRoot() {
    Failures failed;
    sendToAll(children(-1), failed);
    if (!failed.empty() && data_) {
        // All sends have ended by now, so no thread is encoding the payload while failures are
        // added to it. reportFailure is called once for the whole list.
        for (auto &[name, code] : failed) data_->addErrorMachine(name, code);
        data_->reportFailure();
    }
    return static_cast<int>(failed.size());
}

int HierarchicalCommunique::forwardFromNode() {
    Failures failed;
    // With the flag set, HierarchicalMessageIn has already delivered the payload before answering,
    // so delivering here would do it twice. An index of -1 means the communique was made here and
    // this machine is no destination.
    if (index_ >= 0 && !flag_ && data_) {
        Semaphore done(0, 0);
        int completion = 0;
        data_->deliver(&done, completion, *this);
        // Waits for deliver to signal the semaphore: completion is not final before that, and done
        // and completion live on this stack. The children are sent to only afterwards.
        done.p();
        dprintfx(D::HIERARCHICAL, "%s: Communique %d delivered here, completion 0x%x.\n",
                 programName(), id_, completion);
        // A node with no data for the payload's step tells the originator
        // so, as a failure of its own.
        if (completion & HIC_NO_DATA)
            failed.emplace_back(destinationAt(index_), HIC_NO_DATA);
    }
    sendToAll(children(index_), failed);
    if (!failed.empty()) reportToOriginator(failed);
    return static_cast<int>(failed.size());
}

void HierarchicalCommunique::reportToOriginator(const Failures &failed) {
    if (!data_) return;
    // Clears what the payload already lists, so the report names only the failures found by this
    // node.
    data_->clearErrorMachines();
    for (auto &[name, code] : failed) {
        string text;
        dprintfx(D::ALWAYS, "%s: Communique %d could not reach %s: %s.\n", programName(), id_,
                 name.c_str(), HierarchicalData::hicErrorString(code, text).c_str());
        data_->addErrorMachine(name, code);
    }
    auto *t = new FailureOut(data_, fromKind_);
    if (!Routes::queueToDaemon(originator_, fromKind_, t)) {
        dprintfx(D::ALWAYS, "%s: No route to the originator %s of communique %d.\n", programName(),
                 originator_.c_str(), id_);
        // The transaction was not queued, so taking and releasing a reference lets go of it here.
        t->get_ref(nullptr);
        t->rel_ref(nullptr);
    }
}

void HierarchicalCommunique::rootSend(void *communique) {
    auto *c = static_cast<HierarchicalCommunique *>(communique);
    c->sendFromRoot();
    delete c;
}

void HierarchicalCommunique::forward(void *communique) {
    auto *c = static_cast<HierarchicalCommunique *>(communique);
    c->forwardFromNode();
    delete c;
}

void HierarchicalMessageIn::set_thread_control() {
    Thread::loseControl();
}

void HierarchicalMessageIn::do_command() {
    ZqStream &s = stream();
    s.decode();
    // A record that cannot be skipped to and a communique that cannot be decoded both end in
    // answer -1, and the sender then serves this node's children itself.
    HierarchicalCommunique *c = s.skiprecord() ? HierarchicalCommunique::decode(s) : nullptr;
    if (!c) {
        dprintfx(D::ALWAYS, "%s: A hierarchical communique could not be read.\n", programName());
        send_ack(-1);
        status_ = 0;
        return;
    }
    int answer = 1;
    if (c->flag() && c->data()) {
        Semaphore done(0, 0);
        int completion = 0;
        // A refusal turns the answer to 0 but does not stop the forwarding below; the sender
        // relies on that.
        answer = c->data()->deliver(&done, completion, *c) ? 1 : 0;
        done.p();
        dprintfx(D::HIERARCHICAL, "%s: Communique %d delivered here, completion 0x%x.\n",
                 programName(), c->id(), completion);
    }
    // Answered before forwarding starts, so the sender waits for this node alone and not for its
    // subtree.
    status_ = send_ack(answer);
    // The forward body deletes c, so c must not be used after a successful start. When the start
    // fails, ownership is still here and the direct call takes it.
    int rc = Thread::start(HierarchicalCommunique::forward, c, "HierarchicalCommunique::forward");
    if (rc < 0) HierarchicalCommunique::forward(c);  // forwarded here, late rather than never
}

void HierarchicalFailureIn::do_command() {
    ZqStream &s = stream();
    s.decode();
    Element *e = nullptr;
    if (!s.skiprecord() || !Element::route_decode(s, e)) {
        status_ = 0;
        return;
    }
    auto *payload = dynamic_cast<HierarchicalData *>(e);
    if (!payload) {
        e->deallocate();
        status_ = 0;
        return;
    }
    // Holds the payload through reportFailure and the answer; the release at the end drops this
    // handler's reference.
    payload->get_ref("void HierarchicalFailureIn::do_command()");
    payload->reportFailure();
    status_ = send_ack(1);
    payload->rel_ref("void HierarchicalFailureIn::do_command()");
}
