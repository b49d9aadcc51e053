// Counters of the transactions exchanged with each peer machine, kept by
// machine name. Kinds: 2 requests received, 3 requests that failed; the
// others are free for the programs' own counts.
#pragma once

#include "runtime/base/String.h"

class Machine;

class TransActionCounter {
  public:
    static constexpr int kKinds = 8;
    static constexpr int kReceived = 2;
    static constexpr int kFailed = 3;

    // The counter of the peer (of the local process when peer is null).
    static TransActionCounter &of(const Machine *peer);
    static TransActionCounter &of(const string &machineName);

    void incrData(int kind);
    long data(int kind) const;

  private:
    long counts_[kKinds] = {};
};
