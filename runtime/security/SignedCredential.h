// A user's identity carried to another machine: a root daemon of the
// user's machine reads the command's SO_PEERCRED and signs the user id,
// user name, its machine, the time and a random nonce with the machine's
// private key. The receiver checks the signature against the machine's
// pinned certificate, the age, and that the nonce was not seen before.
//
// Wire form (big-endian): "TVUC1", uid (4), name length (2) and name,
// machine length (2) and machine, issue time in seconds (8), nonce (16),
// then signature length (2) and the signature over everything before it.
#pragma once

#include <openssl/evp.h>

#include <ctime>
#include <vector>

#include "runtime/net/PeerIdentity.h"
#include "runtime/security/AuthorizedKeys.h"
#include "runtime/security/ReplayCache.h"

namespace SignedCredential {
constexpr int kValiditySeconds = 60;
// How far ahead of the receiver's clock an issuing machine may be.
constexpr int kClockSkewSeconds = 5;
constexpr int kNonceBytes = 16;
constexpr int kMaxNameBytes = 255;

// Signs a local user's identity (a LocalProcess identity with its user
// name) for machine; 0, or -1 with why.
int sign(const PeerIdentity &user, EVP_PKEY *machineKey, const string &machine, time_t now,
         std::vector<char> &out, string &why);

// Checks a received credential; 0 and the user's identity (source
// SignedUser) in out, or -1 with why (malformed, unknown machine, bad
// signature, expired or dated ahead of the skew, replayed).
int verify(const std::vector<char> &wire, const AuthorizedKeys &keys, ReplayCache &seen, time_t now,
           PeerIdentity &out, string &why);
}  // namespace SignedCredential
