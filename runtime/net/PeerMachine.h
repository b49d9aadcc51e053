// The machine a connection's peer speaks for, as the connection proved it.
// The local socket is open to every user (submit commands need it), so a
// local process speaks for this machine (as its master, as the central
// manager or a daemon running here) only when it runs as root or as the
// administrator. Every sender filter that asks "this machine?" or "the
// central manager?" starts from this answer.
#pragma once

#include "runtime/base/String.h"

class Machine;

namespace PeerMachine {
// The machine the calling thread's peer speaks for: the machine of its
// certificate; this machine for a local process of root or the
// administrator; the peer machine's name when the connection proves no
// machine and machine authentication is off (a one-machine test cluster).
// Empty, with the reason in why, when it speaks for none.
string of(Machine *peer, string &why);
}  // namespace PeerMachine
