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

int writeLookupFlagPair(Context &list, ZqStream &s, const PeerVersion &peer, ZQ_Specification spec,
                        int override, int own) {
    if (peer.sendsNoLookupValue()) return 1;
    return writeFlagPair(list, s, spec, override, own);
}

int writeLookupFlag(ZqStream &s, const PeerVersion &peer, int override, int own) {
    if (peer.sendsNoLookupValue()) return 1;
    return writeInt(s, flagValueToSend(override, own));
}

int writeModeAndBodyTags(ZqStream &s, ZQ_Specification modeSpec, ZQ_Specification bodySpec) {
    int result = writeInt(s, modeSpec) && writeIntElement(s, s.updateMode);
    (void)writeInt(s, bodySpec);
    return result;
}

}  // namespace ListRouting
