/*
 * Writes the master's orders to the daemons, as an end of record alone or with the Control record
 * before it.
 */
#include "master/commands/ControlOrders.h"

#include "runtime/stream/ZqStream.h"

namespace {
const char *const kLabel = "RecordOrder";
}

void EmptyOrder::do_command() {
    stream_->encode();
    status_ = stream_->endofrecord(1) ? 1 : 0;
}

RecordOrder::RecordOrder(int number, ControlParms *record)
    : OutboundTransAction(number, ZQ_SOCKET_STREAM), record_(record) {
    // Keeps the record alive after ControlCommand::do_command() has released its own reference.
    record_->get_ref(kLabel);
}

RecordOrder::~RecordOrder() {
    record_->rel_ref(kLabel);
}

void RecordOrder::do_command() {
    stream_->encode();
    status_ = stream_->route(static_cast<Element *>(record_)) ? 1 : 0;
    if (status_) status_ = stream_->endofrecord(1) ? 1 : 0;
}
