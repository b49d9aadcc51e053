/*
 * Checks a job's claimed user against this machine's user and group databases. verifyUid goes
 * first, because verifyGid, authorized and setCredentials refuse a credential that is not
 * resolved.
 */
#include <grp.h>

#include <cerrno>
#include <cstring>

#include "runtime/security/Credential.h"

int Credential::verifyUid() {
    // Held aside so that the holder's flag word survives the lookup, which refills the credential.
    const int flags = flags_;
    if (getCredentials(userName_) != 0) return 1;
    flags_ = flags;
    if (uid_ == 0) {
        errorMsg_ = string::format("user %s is root on this machine", userName_.c_str());
        return 1;
    }
    return 0;
}

int Credential::verifyGid() {
    if (!resolved_) return refuseUnresolved("verifyGid");
    char buf[4096];
    struct group g;
    struct group *found = nullptr;
    int rc = getgrgid_r(gid_, &g, buf, sizeof buf, &found);
    // getgrgid_r answers 0 with a null result when the group does not exist, so both have to be
    // tested.
    if (rc != 0 || !found) {
        errorMsg_ = string::format("group %d of user %s is not known on this machine",
                                   static_cast<int>(gid_), userName_.c_str());
        return 1;
    }
    return 0;
}

int Credential::authorized(string &extra) {
    extra = "";
    if (!resolved_) return refuseUnresolved("authorized");
    return 0;
}

int Credential::setCredentials() {
    return resolved_ ? 0 : refuseUnresolved("setCredentials");
}

int Credential::removeCredentials() {
    return 0;
}

void Credential::mailMsg(string &text) const {
    text = "";
}

void Credential::getSupplimentalMsg(string &text) const {
    text = "";
}
