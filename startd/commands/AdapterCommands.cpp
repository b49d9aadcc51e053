/*
 * Takes in a heartbeat map and reports of switch table failures, each in the same steps: decode
 * the data, answer with a zero, hand the result to an object of the daemon. The two differ when
 * the answer cannot be sent: the heartbeat map is then dropped, while the failed windows are still
 * recorded. The failure report also has a filter of its own that decides which processes may send
 * it.
 */
#include "startd/commands/AdapterCommands.h"

#include <cerrno>
#include <string>
#include <vector>

#include "lib/Vector.h"
#include "runtime/base/Log.h"
#include "runtime/net/AdapterHeartbeat.h"
#include "runtime/net/LocalPeer.h"
#include "runtime/net/PeerIdentity.h"
#include "runtime/net/PeerMachine.h"
#include "runtime/stream/ZqStream.h"
#include "startd/Startd.h"

namespace {
constexpr uint64_t kTrace = 0x20000000000;
constexpr uint64_t kFlow = 0x100000;

// Turns the stream round to sending, so the request must have been read completely before this is
// called. True means that both the value and the end of the record went out.
bool answerZero(ZqStream &s) {
    int zero = 0;
    s.encode();
    return s.route(zero) && s.endofrecord(1);
}
}  // namespace

// The sender's name serves only the log here. The check for a heartbeat object comes before
// decoding, so without one the map is not read and no zero is sent.
void AdapterHeartbeatInboundTransaction::do_command() {
    string why;
    const string sender = PeerMachine::of(peer(), why);
    dprintfx(kTrace, "@@@ AdapterHeartbeatInboundTransaction from machine %s\n", sender.c_str());
    Startd *d = Startd::theStartd;
    if (!d || !d->adapterHeartbeats().exists()) {
        dprintfx(D::ALWAYS,
                 "HB: Startd has no ZqAdapterHeartbeat object. Cannot receive "
                 "AdapterHeartbeatInboundTransaction\n");
        setStatus(0);
        return;
    }
    ZqAdapterHeartbeat map;
    stream_->decode();
    if (!map.route(*stream_)) {
        dprintfx(D::ALWAYS, "HB: Error while decoding AdapterHeartbeatInboundTransaction\n");
        setStatus(0);
        return;
    }
    dprintfx(kFlow, "HB: Decoded AdapterHeartbeatInboundTransaction\n");
    // The answer goes out before the map is taken, so a failure here leaves the running heartbeat
    // unchanged.
    if (!answerZero(*stream_)) {
        dprintfx(D::ALWAYS, "HB: %s: Error sending ack(%d) to region manager.\n",
                 "virtual void AdapterHeartbeatInboundTransaction::do_command()", 0);
        setStatus(0);
        return;
    }
    dprintfx(0x2020000, "HB: heartbeat map: port %d, interval %d, %zu pair(s)\n", map.port,
             map.interval, map.pairs.size());
    for (const auto &[own, regionManager] : map.pairs)
        dprintfx(0x2020000, "HB:   %s -> %s\n", own.c_str(), regionManager.c_str());
    dprintfx(kFlow, "HB: Starting AdapterheartbeatTimer\n");
    d->adapterHeartbeats().take(map);
}

// Returns 0 to admit and 1 to refuse. After the inherited filter, two things must hold together:
// the peer is identified as a local process, and its uid passes the privileged rule.
int SwitchTableFailureInboundTransaction::commandFilter() {
    if (InboundStartd::commandFilter()) return 1;
    const PeerIdentity &peer = currentPeerIdentity();
    if (peer.source == PeerIdentity::Source::LocalProcess &&
        LocalPeer::allowed(peer.uid, LocalPeerRule::Privileged))
        return 0;
    dprintfx(D::ALWAYS,
             "SWITCHTABLEFAILURE: Refused: switch-table failures come from this daemon's starters "
             "only.\n");
    return 1;
}

void SwitchTableFailureInboundTransaction::do_command() {
    stream_->decode();
    dprintfx(kTrace, "@@@ SwitchTableFailureCmd\n");
    string adapter;
    Vector<int> windows;
    // The adapter name is read before the windows, and the sender must write them in that order.
    if (!stream_->route(adapter) || !stream_->route(windows)) {
        dprintfx(D::ALWAYS,
                 "SWITCHTABLEFAILURE: Cannot receive SwitchTableFailureInboundTransaction data "
                 "from Starter. errno = %d\n",
                 errno);
        setStatus(0);
        return;
    }
    // The same windows are gathered twice, as numbers for badAdapters and as text for the log:
    // windows 3 and 7 become "3 7 ".
    std::vector<int> ids;
    std::string text;
    for (int i = 0; i < windows.size(); ++i) {
        ids.push_back(windows[i]);
        text += std::to_string(windows[i]) + " ";
    }
    dprintfx(D::ALWAYS, "Received Switch Table error ( adapter %s, windows %s) from starter.\n",
             adapter.c_str(), text.c_str());
    // A lost acknowledgement is only logged. The report has been read in full by now, so the
    // failure is still recorded below.
    if (!answerZero(*stream_))
        dprintfx(D::ALWAYS, "%s: Error sending acknowledgement.\n",
                 "virtual void SwitchTableFailureInboundTransaction::do_command()");
    if (Startd *d = Startd::theStartd) d->badAdapters().windowFailure(adapter, ids);
}
