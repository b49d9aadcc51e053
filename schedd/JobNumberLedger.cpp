#include "schedd/JobNumberLedger.h"

void JobNumberLedger::handedOut(int number, uid_t uid) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!outstanding_.emplace(number, uid).second) return;
    order_.push_back(number);
    while (order_.size() > kMaxOutstanding) {
        outstanding_.erase(order_.front());
        order_.pop_front();
    }
}

bool JobNumberLedger::take(int number, uid_t uid) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = outstanding_.find(number);
    if (it == outstanding_.end() || (it->second != kAnyUser && it->second != uid)) return false;
    // Its place in order_ stays until it comes up: erasing a number that is
    // no longer outstanding there does nothing.
    outstanding_.erase(it);
    return true;
}
