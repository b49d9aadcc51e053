/*
 * Checks what a request claims against the user its connection proved. Each check first refuses an
 * identity that is not a user or has an empty name, so an empty string cannot match another empty
 * string.
 */
#include "runtime/security/UserIdentity.h"

#include "runtime/base/Log.h"

namespace UserIdentity {

const PeerIdentity &current() {
    return currentPeerIdentity();
}

bool userMatches(const string &name, string *why) {
    return userMatches(current(), name, why);
}

bool userMatches(const PeerIdentity &identity, const string &name, string *why) {
    string reason;
    // The order of the tests picks the reason reported: a missing name is told before an unproved
    // user, and that before a mismatch.
    if (name.empty())
        reason = "The request names no user.";
    else if (!identity.isUser() || identity.userName.empty())
        reason = string::format(
            "The request names the user %s, but the requesting user was "
            "not proved.",
            name.c_str());
    else if (!(identity.userName == name))
        reason = string::format("The request names the user %s, but it comes from %s on %s.",
                                name.c_str(), identity.userName.c_str(), identity.machine.c_str());
    else
        return true;
    dprintfx(D::ALWAYS, "%s: Request refused: %s\n", programName(), reason.c_str());
    // On a match why is left untouched.
    if (why) *why = reason;
    return false;
}

bool isAdministrator(const PeerIdentity &identity, const std::vector<string> &tarvAdmin) {
    if (!identity.isUser() || identity.userName.empty()) return false;
    for (const string &admin : tarvAdmin)
        if (admin == identity.userName) return true;
    return false;
}

int credentialFromIdentity(const PeerIdentity &identity, Credential &out, string &why) {
    if (!identity.isUser() || identity.userName.empty()) {
        why = "no user was proved for the request";
        return -1;
    }
    if (out.getCredentials(identity.userName) != 0) {
        why = string("the user ") + identity.userName + " is not known on this machine";
        return -1;
    }
    // A local process proved a user id as well as a name. If it runs as 1001 but its name resolves
    // to 1002 here, the request is refused.
    if (identity.source == PeerIdentity::Source::LocalProcess && out.uid() != identity.uid) {
        why = string("the user id of ") + identity.userName + " differs from the proved one";
        // Clears the credential already filled in, so the caller is not left holding the other
        // user id.
        out = Credential();
        return -1;
    }
    return 0;
}

}  // namespace UserIdentity
