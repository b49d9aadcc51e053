// What a connection proved about its peer: the machine a pinned
// certificate names, or the process at the other end of a Unix-domain
// socket (its SO_PEERCRED). The serving thread holds the identity of the
// connection it serves while a transaction runs.
#pragma once

#include <sys/types.h>

#include "runtime/base/String.h"

struct PeerIdentity {
    enum class Source { None, LocalProcess, Machine, SignedUser };
    Source source = Source::None;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    pid_t pid = 0;
    // The proved machine (this machine for a local process).
    string machine;
    // The user the identity stands for; empty for a machine.
    string userName;

    bool proved() const { return source != Source::None; }
    bool isUser() const { return source == Source::LocalProcess || source == Source::SignedUser; }
};

// The identity of the calling thread's current connection; an unproved
// identity when there is none.
const PeerIdentity &currentPeerIdentity();

// Makes identity the calling thread's for the scope (null: none).
class PeerIdentityScope {
  public:
    explicit PeerIdentityScope(const PeerIdentity *identity);
    ~PeerIdentityScope();
    PeerIdentityScope(const PeerIdentityScope &) = delete;
    PeerIdentityScope &operator=(const PeerIdentityScope &) = delete;

  private:
    const PeerIdentity *saved_;
};
