/*
 * Turns the peer of a connection into a machine name that a request handler may act on, and words
 * the log line for a peer that has none. The lookup itself does not log, so a handler that gets an
 * empty name calls the logger with its own description.
 */
#include "master/commands/ProvedSender.h"

#include "runtime/base/Log.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/model/Machine.h"
#include "runtime/net/PeerMachine.h"
#include "runtime/process/NetProcess.h"

string provedConfiguredSender(Machine *peer) {
    static const char *const label = "string provedConfiguredSender(Machine*)";
    string why;
    const string sender = PeerMachine::of(peer, why);
    ZqConfig *config = ZqConfig::current();
    ZqMachineStanza *stanza = config && !sender.empty() ? config->findMachine(sender) : nullptr;
    if (!stanza) return string();
    // Only the existence of the stanza matters, so the reference from findMachine is given back at
    // once.
    stanza->rel_ref(label);
    return sender;
}

void logUnprovedSender(int number, const char *what, Machine *peer) {
    NetProcess *p = NetProcess::theNetProcess;
    dprintfx(D::ALWAYS, "%s: %s (%d) from %s, which is not a machine of the configuration, is ignored.\n",
             p ? p->myName() : "Tarv_master", what, number,
             peer ? peer->name().c_str() : "an unknown sender");
}
