// JobNumberLedger: the job numbers this daemon handed out (GetJobid) that
// no arriving job has used yet, each with the user it went to. A job from a
// submit client must bring one of them: a client cannot take a number it
// was not given — another user's, or one not handed out yet, which would
// make the job of the client that later draws it collide with its key.
#pragma once

#include <sys/types.h>

#include <deque>
#include <mutex>
#include <unordered_map>

class JobNumberLedger {
  public:
    // A number never used is forgotten once this many later ones have been
    // handed out.
    static constexpr size_t kMaxOutstanding = 65536;
    // An unproved requester (a TCP client): any proved user may use it.
    static constexpr uid_t kAnyUser = static_cast<uid_t>(-1);

    void handedOut(int number, uid_t uid);
    // Takes number for a job of uid: true when it was handed out to that
    // user (or to an unproved requester) and is not taken yet.
    bool take(int number, uid_t uid);

  private:
    std::mutex lock_;
    std::unordered_map<int, uid_t> outstanding_;
    std::deque<int> order_;  // handed out, oldest first
};
