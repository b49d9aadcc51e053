/*
 * Queues each event for one scheduler as a transaction that sends it, checks the answer and
 * decides about retries. Sender and transactions share a State, held by shared_ptr because a
 * transaction may outlive its sender. Its dropped flag is set by a transaction out of attempts or
 * by send() when too many wait. The next send() then purges the queue and refuses the event.
 */
#include "runtime/model/RmEventSender.h"

#include "runtime/base/Log.h"
#include "runtime/model/RmEvent.h"
#include "runtime/net/MachineQueue.h"
#include "runtime/stream/ZqStream.h"

namespace {
constexpr const char *kLabel = "RmEventSender";
constexpr int kRmApiEvent = 203;

// One event to one scheduler; the answer (int 0) is read after the requests
// behind it went out on the same connection.
class RmEventOutboundTransaction : public OutboundTransAction {
  public:
    RmEventOutboundTransaction(RmEvent *event, std::shared_ptr<RmEventSender::State> state)
        : OutboundTransAction(kRmApiEvent, ZQ_SOCKET_STREAM), event_(event), state_(std::move(state)) {
        // The transaction's own reference keeps the event alive through retries; the destructor
        // returns it and the waiting count together.
        event_->get_ref(kLabel);
        state_->waiting.fetch_add(1);
    }
    // Leaving its queue (sent, given up or purged) ends it.
    ~RmEventOutboundTransaction() override {
        state_->waiting.fetch_sub(1);
        event_->rel_ref(kLabel);
    }

    bool pipelined() const override { return true; }
    void do_command() override {
        // A Request part only sends and an Answer part only reads the acknowledgement; any other
        // part does both in one call. status_ is cleared before sending, so an early return leaves
        // the attempt failed.
        if (part() != Part::Answer) {
            status_ = 0;
            stream_->encode();
            int type = event_->sub_type();
            if (!stream_->route(type) || !event_->routeFastPath(*stream_) ||
                !stream_->endofrecord(1)) {
                dprintfx(D::GENERAL, "Unable to send %s to %s.\n", event_->eventName(),
                         state_->who.c_str());
                return;
            }
            status_ = 1;
            if (part() == Part::Request) return;
        }
        int ack = -1;
        status_ = receive_ack(ack) && ack == 0;
        if (!status_)
            dprintfx(D::GENERAL, "No acknowledgement from %s for %s.\n", state_->who.c_str(),
                     event_->eventName());
    }

    int reInit(int attempts) override {
        if (state_->dropped.load()) return kGiveUp;
        // With a limit of 3, attempts 1 and 2 are retried and 3 drops the scheduler.
        if (attempts < state_->attempts) return kRetry;
        state_->drop("its events were not taken");
        return kGiveUp;
    }

  private:
    RmEvent *event_;
    std::shared_ptr<RmEventSender::State> state_;
};
}  // namespace

void RmEventSender::State::drop(const char *why) {
    // The exchange lets only the first caller log, even when several threads drop at once.
    if (dropped.exchange(true)) return;
    dprintfx(D::ALWAYS, "The scheduler at %s is dropped: %s. It gets no events until it registers again.\n",
             who.c_str(), why);
}

RmEventSender::RmEventSender(const string &host, int port, int targetKind, const Limits &limits)
    : state_(std::make_shared<State>()), queue_(new MachineStreamQueue("", port)),
      maxWaiting_(limits.maxWaiting) {
    state_->attempts = limits.attempts;
    state_->who = string::format("%s:%d", host.c_str(), port);
    queue_->setHost(host);
    queue_->setTargetKind(targetKind);
    queue_->setRetryDelay(limits.firstRetryMs, limits.maxRetryMs);
}

RmEventSender::~RmEventSender() {
    // Events still waiting go with the queue; one being sent finishes.
    queue_->purge();
    queue_->rel_ref(kLabel);
}

void RmEventSender::purgeOnce() {
    if (purged_) return;
    purged_ = true;
    queue_->purge();
}

bool RmEventSender::send(RmEvent *event) {
    // With a limit of 2, two waiting events make the third call drop the scheduler. That call then
    // takes the refusal path below, so its event is never queued.
    if (!state_->dropped.load() && state_->waiting.load() >= maxWaiting_)
        state_->drop("too many of its events wait");
    if (state_->dropped.load()) {
        purgeOnce();
        return false;
    }
    queue_->enQueue(new RmEventOutboundTransaction(event, state_));
    return true;
}

bool RmEventSender::waitIdle(long timeoutMs) { return queue_->waitIdle(timeoutMs); }
