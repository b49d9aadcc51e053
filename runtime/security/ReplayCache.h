// The nonces of signed messages (user credentials, datagrams) seen within
// their validity window: a message is accepted once only. Entries are
// kept in the order they expire, so dropping the expired ones costs
// nothing while there are none, however many datagrams the window holds.
#pragma once

#include <ctime>
#include <map>
#include <mutex>
#include <string>

#include "runtime/base/String.h"

class ReplayCache {
  public:
    // True for the first use of (machine, nonce); the entry is kept until
    // expiresAt, entries past their time go on every call.
    bool firstUse(const string &machine, const std::string &nonce, time_t expiresAt, time_t now);
    size_t size();

  private:
    std::mutex lock_;
    std::map<std::string, time_t> seen_;
    std::multimap<time_t, std::string> byExpiry_;
};
