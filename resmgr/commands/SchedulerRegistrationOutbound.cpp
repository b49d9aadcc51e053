/*
 * Sends a list of registrations followed by an action code to one peer, as a single record.
 * Registrations are added and the action set before the transaction is queued; do_command stops at
 * the first part that fails and sets status_ to 0.
 */
#include "resmgr/commands/SchedulerRegistrationOutbound.h"

#include "runtime/base/Log.h"

namespace {
constexpr const char *kFn = "virtual void SchedulerRegistrationOutboundTransaction::do_command()";
}

SchedulerRegistrationOutboundTransaction::SchedulerRegistrationOutboundTransaction()
    : OutboundTransAction(210, ZQ_SOCKET_STREAM) {
    // passRegistrationOn puts the same registration in one list per machine, so no single list may
    // act as its owner.
    list_.ownsElements = 0;
}

void SchedulerRegistrationOutboundTransaction::addSchedulerRegistration(SchedulerRegistration *reg) {
    UiList<SchedulerRegistration>::cursor_t c = nullptr;
    list_.insert_last(reg, c);
}

void SchedulerRegistrationOutboundTransaction::do_command() {
    stream_->encode();
    if (!list_.routeFastPath(*stream_)) {
        dprintfx(D::GENERAL, "%s: unable to send the list of SchedulerRegistration objects\n", kFn);
        status_ = 0;
        return;
    }
    if (!stream_->route(action)) {
        dprintfx(D::GENERAL, "%s: unable to send _scheduler_registration_action\n", kFn);
        status_ = 0;
        return;
    }
    if (!stream_->endofrecord(1)) {
        dprintfx(D::GENERAL, "%s: unable to send endofrecord\n", kFn);
        status_ = 0;
    }
}
