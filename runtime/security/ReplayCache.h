// The nonces of signed user credentials seen within their validity
// window: a credential is accepted once only.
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
};
