// The HALVANE security mechanism that SECURITY_MECHANISM may name. This
// system does not provide its context tokens: where it is configured it
// proves no identity of its own. Its administrators are the members of the
// system group that SEC_ADMIN_GROUP names, reached through the user the
// connection proved; its services group counts nobody, so whatever that
// group would allow is refused.
#pragma once

struct PeerIdentity;

class CredHalvane {
  public:
    // SECURITY_MECHANISM names HALVANE (any case).
    static bool configured();
    // Whether the peer is in the mechanism's security services group
    // (SEC_SERVICES_GROUP): never without the mechanism.
    static bool userInSecServicesGroup(const PeerIdentity &peer);
    // Whether the connection proved a user that belongs (as primary or
    // supplementary group in the group database) to the group named by
    // SEC_ADMIN_GROUP: never for a machine, an unknown user or no group.
    static bool userInSecAdminGroup(const PeerIdentity &peer);
};
