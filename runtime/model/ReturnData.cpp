/*
 * Stamps a result record with its creation time and routes its fields untagged, so both ends must
 * keep the same field order.
 */
#include "runtime/model/ReturnData.h"

#include <ctime>

#include "runtime/stream/ZqStream.h"

ReturnData::ReturnData(int rcValue) : rc(rcValue), timestamp(static_cast<int>(time(nullptr))) {}

ReturnData::~ReturnData() = default;

int ReturnData::routeFastPath(ZqStream &s) {
    return s.route(rc) && s.route(desthostname) && s.route(secondText) && s.route(socketport) &&
           s.route(cmd) && s.route(dataType) && s.route(flags) && s.route(timestamp) &&
           s.route(messages_);
}
