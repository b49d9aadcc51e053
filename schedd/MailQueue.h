// MailQueue: the mail a step's owner gets goes out on a thread of its own,
// so that whoever decided on it (the status machine, under the step's
// lock) never waits for the mail program. Messages are sent in the order
// they were posted. While the queue holds its most, a poster sends its own
// message itself, so a mail program that stalls slows completions instead
// of growing the queue without bound.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "runtime/mail/Mailer.h"

class MailQueue {
  public:
    static constexpr size_t kMaxQueued = 1000;

    // Never destroyed: the sending thread may still run at exit.
    static MailQueue &instance();

    // Takes the message and sends it soon (or now, see above).
    void post(std::unique_ptr<Mailer> mail);
    // Returns once every message posted before the call has been sent.
    void flush();
    // The same, waiting at most limitMs: false when mail is still queued.
    bool flushFor(long limitMs);

  private:
    MailQueue() = default;
    static void body(void *self);
    void run();
    static void sendOne(Mailer &mail);

    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<Mailer>> queued_;
    bool sending_ = false;
    bool threadStarted_ = false;
};
