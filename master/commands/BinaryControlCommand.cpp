/*
 * Sends one switch value to a daemon and waits for its answer; status_ ends as 1 only if each step
 * of the exchange worked.
 */
#include "master/commands/BinaryControlCommand.h"

#include "runtime/base/Log.h"
#include "runtime/model/Element.h"
#include "runtime/net/CommandTable.h"
#include "runtime/stream/ZqStream.h"

void BinaryControlCommand::do_command() {
    const char *name = transaction_name(number());
    dprintfx(D::GENERAL, "Turning %s %s.\n", name, on_ == 1 ? "on" : "off");
    stream_->encode();
    ElementHolder value(Element::allocate_int(on_ == 1 ? 1 : 0));
    status_ = stream_->route(value.get()) ? 1 : 0;
    if (!status_) {
        dprintfx(D::ALWAYS, "Error sending control value for %s command\n", name);
        return;
    }
    status_ = stream_->endofrecord(1) ? 1 : 0;
    if (!status_) {
        dprintfx(D::ALWAYS, "Unable to send endofrecord for %s command\n", name);
        return;
    }
    stream_->decode();
    int answer = 0;
    status_ = stream_->route(answer) ? 1 : 0;
    // The answer's value is not looked at: status_ tells only that it arrived and that its record
    // was passed over.
    if (status_) status_ = stream_->skiprecord() ? 1 : 0;
}
