/*
 * Decides whether a peer may send a command by turning it into a machine name and comparing that
 * with the central manager, the resource manager, this host or another cluster's Schedd. The peer
 * filters all go through speakerOf, and an empty name, a missing process object or a missing
 * configuration ends in refusal. The two functions at the end trade the caller's hold on the
 * configuration lock between shared and write.
 */
#include "schedd/commands/ScheddTransActions.h"

#include <cstring>

#include "runtime/base/Log.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/model/Machine.h"
#include "runtime/net/CommandTable.h"
#include "runtime/net/PeerMachine.h"
#include "runtime/net/SemaphoreConfig.h"
#include "runtime/net/Socket.h"
#include "runtime/process/NetProcess.h"
#include "runtime/process/ZqNetProcess.h"

namespace ScheddFilter {
namespace {
string firstLabel(const string &name) {
    int dot = name.find('.');
    return dot < 0 ? name : name.substr(0, dot);
}

bool isAddress(const string &name) {
    for (const char *p = name.c_str(); *p; ++p)
        if (!((*p >= '0' && *p <= '9') || *p == '.' || *p == ':')) return false;
    return !name.empty();
}
}  // namespace

bool sameMachine(const string &a, const string &b) {
    // Without this, an unset manager name would equal a peer without a name.
    if (a.empty() || b.empty()) return false;
    if (strcasecmpx(a.c_str(), b.c_str()) == 0) return true;
    // A numeric address has no short form.
    if (isAddress(a) || isAddress(b)) return false;
    const bool aShort = a.find('.') < 0, bShort = b.find('.') < 0;
    // Two names of the same form had to match in full above: n1 matches n1.east, but n1.east and
    // n1.west stay different.
    if (aShort == bShort) return false;
    return strcasecmpx(firstLabel(a).c_str(), firstLabel(b).c_str()) == 0;
}

bool isThisMachine(const string &name) {
    return sameMachine(name, Socket::localHostName()) || sameMachine(name, string("localhost")) ||
           strncmp(name.c_str(), "127.", 4) == 0 || name == "::1";
}

namespace {
// The machine the peer speaks for; a peer that speaks for none is logged.
string speakerOf(Machine *peer) {
    string why;
    string machine = PeerMachine::of(peer, why);
    if (machine.empty())
        dprintfx(D::ALWAYS, "%s: The sender of this request speaks for no machine: %s.\n",
                 programName(), why.c_str());
    return machine;
}
}  // namespace

bool fromCentralManager(Machine *peer) {
    ZqNetProcess *p = ZqNetProcess::theZqNetProcess;
    if (!p) return false;
    const string machine = speakerOf(peer);
    return !machine.empty() && sameMachine(machine, p->centralManager());
}

bool fromThisMachine(Machine *peer) {
    const string machine = speakerOf(peer);
    return !machine.empty() && isThisMachine(machine);
}
bool fromResourceManager(Machine *peer) {
    ZqNetProcess *p = ZqNetProcess::theZqNetProcess;
    if (!p) return false;
    const string machine = speakerOf(peer), manager = p->resourceManager();
    if (machine.empty() || manager.empty()) return false;
    // The second test covers one host under two names, such as a peer known as localhost and a
    // manager configured by host name.
    return sameMachine(machine, manager) || (isThisMachine(machine) && isThisMachine(manager));
}

string remoteClusterOf(Machine *peer) {
    const string machine = speakerOf(peer);
    ZqCluster *cluster = ZqConfig::current() ? ZqConfig::this_cluster : nullptr;
    if (machine.empty() || !cluster) return string();
    const string name = cluster->remoteClusterOfSchedd(machine);
    if (name.empty())
        dprintfx(D::ALWAYS, "%s: %s is no Schedd of another cluster of the multicluster.\n",
                 programName(), machine.c_str());
    return name;
}
}  // namespace ScheddFilter

void takeConfigurationForWrite(const char *label) {
    if (!NetProcess::theNetProcess) return;
    // The shared hold goes first, since p would otherwise wait for this thread's own hold. Between
    // the two calls the lock is free, so configuration values read earlier may have changed.
    SemaphoreConfig::v(label);
    SemaphoreConfig::p(label);
}

void returnConfigurationToShared(const char *label) {
    if (!NetProcess::theNetProcess) return;
    SemaphoreConfig::v(label);
    SemaphoreConfig::pr(label);
}

