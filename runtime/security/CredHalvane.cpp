/*
 * Answers the HALVANE questions without the mechanism itself. Membership of the services group and
 * the identity exchange are refused with a log line, while administrators are decided from the
 * configured group name and the system's user and group databases.
 */
#include "runtime/security/CredHalvane.h"

#include "runtime/base/Log.h"
#include "runtime/config/Keyword.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/net/PeerIdentity.h"
#include "runtime/security/Credential.h"
#include "runtime/security/UserDatabase.h"

bool CredHalvane::configured() {
    ZqConfig *config = ZqConfig::current();
    if (!config || !config->cluster()) return false;
    return strcasecmpx(config->cluster()->stringValue(Kw::SECURITY_MECHANISM).c_str(), "HALVANE") ==
           0;
}

bool CredHalvane::userInSecServicesGroup(const PeerIdentity &peer) {
    dprintfx(D::ALWAYS,
             "%s: The HALVANE mechanism is not available; %s is not counted in the "
             "security services group.\n",
             programName(), peer.userName.empty() ? peer.machine.c_str() : peer.userName.c_str());
    return false;
}

// Each step that cannot produce an answer yields false: no user, no group configured, an unknown
// user, or groups that cannot be read.
bool CredHalvane::userInSecAdminGroup(const PeerIdentity &peer) {
    if (!peer.isUser()) return false;
    string group;
    {
        ZqConfig *config = ZqConfig::current();
        if (config && config->cluster()) group = config->cluster()->stringValue(Kw::SEC_ADMIN_GROUP);
    }
    if (group.empty()) return false;
    UserEntry user;
    // A local process is looked up by its uid, other sources by their user name.
    const int found = peer.source == PeerIdentity::Source::LocalProcess
                          ? lookUpUserById(peer.uid, user)
                          : lookUpUser(peer.userName, user);
    if (found != 0) return false;
    std::vector<gid_t> groups;
    std::vector<string> names;
    if (groupsOfUser(user.name, user.gid, groups) != 0 || groupNamesOf(groups, names) != 0)
        return false;
    for (const string &name : names)
        if (name == group) return true;
    return false;
}

// Nothing is read from the stream and no field changes; the caller learns of the refusal from the
// -1.
int Credential::getHalvaneIdentity(ZqStream &) {
    dprintfx(D::ALWAYS,
             "%s: The HALVANE mechanism is not available; the credential of %s keeps "
             "its identity.\n",
             programName(), userName_.c_str());
    return -1;
}
