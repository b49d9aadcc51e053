// The user behind the current transaction, as the connection proved it
// (SO_PEERCRED on this machine, or a signed credential from another
// one), and the checks the daemons make with it.
#pragma once

#include <vector>

#include "runtime/net/PeerIdentity.h"
#include "runtime/security/Credential.h"

namespace UserIdentity {
// The proved identity of the calling thread's current transaction.
const PeerIdentity &current();

// Whether the request's user name is the proved user. A mismatch (an
// empty name, an unproved user or a machine with no user included) is
// logged with the reason and answers false; why, when given, gets the
// message for the requester.
bool userMatches(const string &name, string *why = nullptr);
bool userMatches(const PeerIdentity &identity, const string &name, string *why = nullptr);

// Whether the proved user is an administrator: named in the TARV_ADMIN
// list. Root counts only when the list names it.
bool isAdministrator(const PeerIdentity &identity, const std::vector<string> &tarvAdmin);

// The credential of a job: the proved user's, from this machine's user
// database, never a name the client filled in alone. 0, or -1 with why
// (no proved user, unknown here, or the user id differs from the proved
// one for a local peer).
int credentialFromIdentity(const PeerIdentity &identity, Credential &out, string &why);
}  // namespace UserIdentity
