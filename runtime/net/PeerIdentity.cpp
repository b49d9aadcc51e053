/*
 * Keeps one borrowed identity pointer per thread, which must outlive its scope; nested scopes each
 * put back the pointer they found.
 */
#include "runtime/net/PeerIdentity.h"

namespace {
thread_local const PeerIdentity *current = nullptr;
const PeerIdentity unproved;
}  // namespace

const PeerIdentity &currentPeerIdentity() {
    return current ? *current : unproved;
}

PeerIdentityScope::PeerIdentityScope(const PeerIdentity *identity) : saved_(current) {
    current = identity;
}

PeerIdentityScope::~PeerIdentityScope() {
    current = saved_;
}
