/*
 * Ends the record without adding a body; status_ becomes 1 or 0.
 */
#include "kbdd/XEventOutbound.h"

#include "runtime/stream/ZqStream.h"

void XEventCommand::do_command() {
    stream_->encode();
    status_ = stream_->endofrecord(1) ? 1 : 0;
}
