// The news of a manager role's new holder: to the masters of the cluster
// when this machine's role daemon announced itself, and to this machine's
// daemons, which send that role's work to the holder.
#include <mutex>

#include "master/Master.h"
#include "master/commands/ManagerNotices.h"
#include "runtime/base/Log.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/config/ZqRegion.h"
#include "runtime/model/ZqMachine.h"
#include "runtime/net/Socket.h"
#include "runtime/process/Routes.h"

namespace {

// Spreads the news of who holds a manager role, with the names kept in holders_ under
// holdersLock_. For a role of this machine, the send methods tell the masters further down the
// role's list, then the local daemons, then the other machines of the cluster or region.
// managerNotified takes news that role_notified accepts and passes it to the local daemons only.
// The holder must be recorded before anything is sent, because the senders read it back through
// managerHolder. For masters, announcement builds the notice that fits the role.
ManagerNotifyOut *announcement(int role, const string &host) {
    switch (role) {
        case Master::ROLE_CM: return new CMnotifyStreamCommandOut(host);
        case Master::ROLE_RESD: return new RESDnotifyStreamCommandOut(host);
        default: return new RegMgrnotifyStreamCommandOut(host);
    }
}

// Queues the announcement to name's master; a machine without a route
// gets nothing.
void tellMaster(int role, const string &name, const string &holder, const char *line) {
    ZqMachine *machine = Machine::get_machine(name);
    if (!machine) return;
    // The text in line is a format that must take exactly two strings, the machine told and then
    // the holder.
    dprintfx(D::ALWAYS, line, name.c_str(), holder.c_str());
    ManagerNotifyOut *t = announcement(role, holder);
    // A false result means the queue did not take the notice, so it still belongs to this function
    // and is deleted here.
    if (!machine->queueStreamMaster(t)) delete t;
}

// The configuration's machines, in its order.
std::vector<string> clusterMachines() {
    std::vector<string> names;
    ZqConfig *config = ZqConfig::current();
    StanzaTree *tree = config ? config->select_tree(ConfigType::MACHINE_STANZA) : nullptr;
    // The names are collected first, so callers send their notices after the walk through the tree
    // has ended and not during it.
    if (tree) tree->forEach([&names](ConfigContext &c) { names.push_back(c.name()); });
    return names;
}

// Names are matched by Machine::nameCompare, where 0 means equal, and not by plain string
// equality.
bool listed(const std::vector<string> &list, const string &name) {
    for (const string &entry : list)
        if (Machine::nameCompare(entry, name) == 0) return true;
    return false;
}

// The first position of this machine in list, or -1.
int ownPosition(const std::vector<string> &list) {
    for (size_t i = 0; i < list.size(); ++i)
        if (Master::isThisMachine(list[i])) return static_cast<int>(i);
    return -1;
}

// An unknown host and a missing configuration both give an empty string, which callers treat as
// having no region.
string regionOf(const string &host) {
    static const char *const label = "string regionOf(const string&)";
    ZqConfig *config = ZqConfig::current();
    ZqMachineStanza *stanza = config ? config->findMachine(host) : nullptr;
    if (!stanza) return string();
    string region = stanza->region();
    stanza->rel_ref(label);
    return region;
}

}  // namespace

// Returns a copy made under the lock, so the caller's string stays whole while another thread sets
// a new holder. The role is used as an index without a range check.
string Master::managerHolder(int role) {
    std::lock_guard<std::mutex> guard(holdersLock_);
    return holders_[role];
}

void Master::setManagerHolder(int role, const string &host) {
    std::lock_guard<std::mutex> guard(holdersLock_);
    holders_[role] = host;
}

void Master::managerNotified(int role, const string &host) {
    if (role_notified(role, host)) recordAndTell(role, host);
}

void Master::recordAndTell(int role, const string &host) {
    // Recorded before the local send, which asks managerHolder for the name and is not given host.
    changeLastKnown(role, host, true);
    if (role == ROLE_CM)
        sendLocalCMnotifications();
    else if (role == ROLE_RESD)
        sendLocalRESDnotifications();
    else
        sendLocalRegMgrnotifications();
}

// Meant for the central and resource manager roles; the region manager has its own method because
// its news stays within one region.
void Master::sendRoleNotifications(int role) {
    ZqCluster *c = ZqConfig::this_cluster;
    if (!c) return;
    const std::vector<string> list =
        role == ROLE_CM ? c->centralManagers() : c->resourceManagers();
    const string holder = managerHolder(role);
    const char *after = role == ROLE_CM ? "Notifying %s, that central manager is %s\n"
                                        : "Notifying %s, resource manager is %s\n";
    const char *outside = role == ROLE_CM ? "Notifying %s, that central manager is %s\n"
                                          : "Notifying %s, that resource manager is %s\n";
    // The list members before this machine hold the role before it: they
    // are not told.
    const int own = ownPosition(list);
    // With A, B, C in the list and this machine being B, own is 1 and only C is told. A machine
    // not in the list gets -1, so the loop starts at 0 and tells them all.
    for (size_t i = static_cast<size_t>(own + 1); i < list.size(); ++i)
        tellMaster(role, list[i], holder, after);
    if (role == ROLE_CM)
        sendLocalCMnotifications();
    else
        sendLocalRESDnotifications();
    // Machines in the list are left out here altogether, including those before this machine that
    // the first loop passed over.
    for (const string &name : clusterMachines())
        if (!listed(list, name)) tellMaster(role, name, holder, outside);
}

void Master::sendCMnotifications() {
    sendRoleNotifications(ROLE_CM);
}

void Master::sendRESDnotifications() {
    sendRoleNotifications(ROLE_RESD);
    dprintfx(D::ALWAYS, "sendRESDnotifications end\n");
}

void Master::sendRegMgrnotifications() {
    ZqCluster *c = ZqConfig::this_cluster;
    if (!c) return;
    static const char *const label = "void Master::sendRegMgrnotifications()";
    const string regionName = regionOf(Socket::localHostName());
    ZqRegion *region = regionName.empty() ? nullptr : c->getRegion(regionName);
    if (!region) return;
    const std::vector<string> managers = region->regionManagers();
    // The manager list is a copy of its own, so the region can be released before the list is
    // used.
    region->rel_ref(label);
    const string holder = managerHolder(ROLE_REGMGR);
    const int own = ownPosition(managers);
    for (size_t i = static_cast<size_t>(own + 1); i < managers.size(); ++i)
        tellMaster(ROLE_REGMGR, managers[i], holder, "Notifying %s, region manager is %s\n");
    sendLocalRegMgrnotifications();
    string joined, machines;
    for (const string &m : managers) joined += (joined.empty() ? "" : ",") + m;
    // The machine list starts with the managers and grows by the region's other machines. Managers
    // A and B with a further machine C are logged as [A,B] and [A,B,C].
    machines = joined;
    for (const string &name : clusterMachines()) {
        // The list is tested first, which saves a stanza lookup for the managers. Machines of
        // other regions hear nothing.
        if (listed(managers, name) || regionOf(name) != regionName) continue;
        tellMaster(ROLE_REGMGR, name, holder, "Notifying %s, that region manager is %s\n");
        machines += (machines.empty() ? "" : ",") + name;
    }
    dprintfx(D::ALWAYS,
             "REGION: region=%s,active_region_manager=%s,region_manager_list=[%s],machine_list=[%s]\n",
             regionName.c_str(), holder.c_str(), joined.c_str(), machines.c_str());
}

void Master::sendLocalCMnotifications() {
    // Read before daemonListLock_ is taken, so this thread does not hold both locks at once.
    const string holder = managerHolder(ROLE_CM);
    daemonListLock_.pr();
    if (occupied(STARTD)) queueLocal(ZQ_ROUTE_STARTD, new CMnotifyStreamCommandOut(holder));
    if (occupied(SCHEDD)) queueLocal(ZQ_ROUTE_SCHEDD, new CMnotifyStreamCommandOut(holder));
    daemonListLock_.v();
}

// The region manager's daemon is told too, unlike for a new central manager.
void Master::sendLocalRESDnotifications() {
    const string holder = managerHolder(ROLE_RESD);
    daemonListLock_.pr();
    if (occupied(STARTD)) queueLocal(ZQ_ROUTE_STARTD, new RESDnotifyStreamCommandOut(holder));
    if (occupied(SCHEDD)) queueLocal(ZQ_ROUTE_SCHEDD, new RESDnotifyStreamCommandOut(holder));
    if (occupied(REGMGR)) queueRegionalManager(new RESDnotifyStreamCommandOut(holder));
    daemonListLock_.v();
}

// Of the local daemons only the startd gets this news.
void Master::sendLocalRegMgrnotifications() {
    const string holder = managerHolder(ROLE_REGMGR);
    daemonListLock_.pr();
    if (occupied(STARTD)) queueLocal(ZQ_ROUTE_STARTD, new RegMgrnotifyStreamCommandOut(holder));
    daemonListLock_.v();
}

// Does not look at the daemon table, so it needs no daemonListLock_.
void Master::noticeDaemonsRunHere() {
    // Called only when neither daemon is configured to run here.
    queueNegotiator(new SendCMDaemonsRunsHereOutboundTransaction(0, 0));
}
