/*
 * Passes a keyboard notice to the running daemon object once the base filter and a local-identity
 * check both accept its sender.
 */
#include "startd/commands/XEventCommand.h"

#include "runtime/base/Log.h"
#include "runtime/net/LocalPeer.h"
#include "runtime/net/PeerIdentity.h"
#include "startd/Startd.h"

int XEventCommand::commandFilter() {
    if (InboundStartd::commandFilter()) return 1;
    const PeerIdentity &peer = currentPeerIdentity();
    // Both tests must hold: uid 0 from a peer that isn't a local process is still refused.
    if (peer.source == PeerIdentity::Source::LocalProcess &&
        LocalPeer::allowed(peer.uid, LocalPeerRule::Privileged))
        return 0;
    dprintfx(D::ALWAYS,
             "X_EVENT_NOTIFICATION: Refused: keyboard events come from the local keyboard daemon "
             "only (uid %d).\n",
             static_cast<int>(peer.uid));
    return 1;
}

void XEventCommand::do_command() {
    dprintfx(0x20000000000, "@@@ XEvent\n");
    dprintfx(0x100000, "X_EVENT_NOTIFICATION: Starting.\n");
    // Without a daemon object the notice has no effect, yet status 1 is still set.
    if (Startd *d = Startd::theStartd) d->xEvent();
    dprintfx(0x100000, "X_EVENT_NOTIFICATION: Completed.\n");
    setStatus(1);
}
