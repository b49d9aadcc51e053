/*
 * Passes messages from the posting threads to one sending thread, which the first post starts. One
 * mutex guards the queue and both flags, and one condition variable serves both directions: post
 * wakes run, and run wakes the flush calls after each message. The mail itself is sent with the
 * mutex released.
 */
#include "schedd/MailQueue.h"

#include <chrono>

#include "runtime/base/Log.h"
#include "runtime/sync/Thread.h"

MailQueue &MailQueue::instance() {
    static MailQueue *queue = new MailQueue;
    return *queue;
}

void MailQueue::sendOne(Mailer &mail) {
    if (mail.send() != 0)
        dprintfx(D::ALWAYS, "sendMail: The mail to %s could not be sent.\n",
                 mail.addresses().empty() ? "nobody" : mail.addresses().front().c_str());
}

void MailQueue::post(std::unique_ptr<Mailer> mail) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (!threadStarted_) {
            const int rc = Thread::start(body, this, "MailQueue");
            threadStarted_ = rc >= 0;
            if (rc < 0 && rc != Thread::kRefused)
                dprintfx(D::ALWAYS, "MailQueue: Cannot start the mail thread: %s.\n",
                         Thread::errorText(rc).c_str());
        }
        // If the thread could not be started, the message is sent by the caller below, after the
        // lock's scope has ended, and the next post tries the start again.
        if (threadStarted_ && queued_.size() < kMaxQueued) {
            queued_.push_back(std::move(mail));
            changed_.notify_all();
            return;
        }
    }
    sendOne(*mail);
}

void MailQueue::flush() {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [this] { return queued_.empty() && !sending_; });
}

bool MailQueue::flushFor(long limitMs) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::milliseconds(limitMs),
                             [this] { return queued_.empty() && !sending_; });
}

void MailQueue::body(void *self) { static_cast<MailQueue *>(self)->run(); }

void MailQueue::run() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        changed_.wait(hold, [this] { return !queued_.empty(); });
        std::unique_ptr<Mailer> mail = std::move(queued_.front());
        queued_.pop_front();
        // Set under the same lock as the pop; otherwise a flush could find the queue empty while
        // this message is still being sent.
        sending_ = true;
        hold.unlock();
        sendOne(*mail);
        mail.reset();
        hold.lock();
        sending_ = false;
        changed_.notify_all();
    }
}
