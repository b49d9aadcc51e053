// The HALVANE security mechanism that SECURITY_MECHANISM may name. This
// system does not provide it: where it is configured it proves no identity
// and counts nobody a member of its groups, so whatever it would allow is
// refused.
#pragma once

struct PeerIdentity;

class CredHalvane {
  public:
    // SECURITY_MECHANISM names HALVANE (any case).
    static bool configured();
    // Whether the peer is in the mechanism's security services group
    // (SEC_SERVICES_GROUP): never without the mechanism.
    static bool userInSecServicesGroup(const PeerIdentity &peer);
};
