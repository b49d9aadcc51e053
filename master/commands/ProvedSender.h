// The sender of a master-to-master or daemon-to-master request: the
// machine its connection proved, when that machine is one of the
// configuration's. Requests that change what this master does are heard
// only from such a sender.
#pragma once

#include "runtime/base/String.h"

class Machine;

// The proved machine's name, or empty when the connection proves no
// machine of the configuration.
string provedConfiguredSender(Machine *peer);
// Logs that transaction number from peer is ignored because its sender is
// no machine of the configuration.
void logUnprovedSender(int number, const char *what, Machine *peer);
