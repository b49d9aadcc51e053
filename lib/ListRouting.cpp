#include "lib/ListRouting.h"

#include "runtime/model/Machine.h"

PeerVersion PeerVersion::current() {
    PeerVersion peer;
    peer.version = peerProtocolVersion(&peer.known);
    return peer;
}

namespace {
thread_local int untaggedDepth = 0;
}  // namespace

UntaggedDepthGuard::UntaggedDepthGuard() {
    ++untaggedDepth;
}
UntaggedDepthGuard::~UntaggedDepthGuard() {
    --untaggedDepth;
}
bool UntaggedDepthGuard::tooDeep() const {
    return untaggedDepth > kMaxDepth;
}

namespace ListRouting {

int writeInt(ZqStream &s, int value) {
    return s.route(value);
}

int writeIntElement(ZqStream &s, int value) {
    IntElement element(value);
    return element.route(s);
}

int writeStringElement(ZqStream &s, const char *text) {
    StringElement element(text);
    return element.route(s);
}

int writeFlagPair(Context &list, ZqStream &s, ZQ_Specification spec, int override, int own) {
    if (override == 2) return list.route_variable(s, spec);
    return writeInt(s, spec) && writeIntElement(s, flagValueToSend(override, own));
}

int writeKey(ZqStream &s, Element *key) {
    ElementHolder holder(key);
    return key && key->route(s);
}

int readIntElement(ZqStream &s, int &value) {
    Element *read = nullptr;
    if (!Element::route_decode(s, read)) return 0;
    ElementHolder holder(read);
    return read->to_int(value);
}

}  // namespace ListRouting
