// CredentialPool: one credential object per distinct identity among the
// jobs of a process that keeps many jobs (the job-queue daemon), instead of
// one per job. A pooled credential is shared: its holders never change it
// in place, they take a copy first (Job does so before reading into one).
#pragma once

#include <mutex>
#include <unordered_map>

#include "runtime/security/Credential.h"

class CredentialPool {
  public:
    // Turns sharing on for the whole process; off until then. The pool is
    // never destroyed: jobs may still be released by threads running at
    // exit.
    static void enable();
    // The process's pool, or null while sharing is off.
    static CredentialPool *enabled();

    // The pooled credential with the identity of c (user name, ids, groups,
    // home directory, flag word, whether resolved, error text), with one
    // reference taken for label. A new identity enters the pool as a copy
    // of c, so that c stays its caller's to change.
    Credential *share(const Credential &c, const char *label);
    // Pooled identities (some may be held by nobody but the pool until the
    // next sweep).
    size_t size();

  private:
    CredentialPool() = default;
    // Drops the identities nobody but the pool holds; called as the pool
    // doubles, so its size follows the live identities.
    void sweepLocked();

    std::mutex lock_;
    std::unordered_multimap<size_t, Credential *> byHash_;
    size_t sweepAt_ = kMinSweep;
    static constexpr size_t kMinSweep = 64;
};
