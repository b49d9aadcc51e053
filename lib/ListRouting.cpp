#include "lib/ListRouting.h"

#include <sodium.h>

#include <cstring>

#include "lib/NameIndex.h"
#include "runtime/base/Error.h"
#include "runtime/base/Log.h"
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

uint64_t keyedNameHash(std::string_view name) {
    struct Key {
        unsigned char bytes[crypto_shorthash_KEYBYTES];
    };
    // Never destroyed: plain bytes, drawn once.
    static const Key key = [] {
        ZQ_ASSERT(sodium_init() >= 0);
        Key drawn;
        randombytes_buf(drawn.bytes, sizeof drawn.bytes);
        return drawn;
    }();
    unsigned char out[crypto_shorthash_BYTES];
    crypto_shorthash(out, reinterpret_cast<const unsigned char *>(name.data()), name.size(),
                     key.bytes);
    uint64_t hash;
    std::memcpy(&hash, out, sizeof hash);
    return hash;
}

int writeInt(ZqStream &s, int value) {
    return s.route(value);
}

// What an IntElement of the value writes, without one made for it.
int writeIntElement(ZqStream &s, int value) {
    int code = ZQ_TYPE_INT;
    return s.route(code) && s.route(value);
}

// What a StringElement of the text writes, without one made for it.
int writeStringElement(ZqStream &s, const char *text) {
    int code = ZQ_TYPE_STRING;
    return s.route(code) && s.putText(text, static_cast<u_int>(std::strlen(text)));
}

// With override 2 the pair is what the list's route_variable writes (its
// fetch gives the flag's own value), with the same trace lines, without an
// element made for the value.
namespace {
const char kFlagWhere[] = "int Context::route_variable(ZqStream&, ZQ_Specification)";

void traceRoutedFlag(ZQ_Specification spec) {
    if (RouteTraces::wanted())
        dprintfx(D::ROUTE, "%s: Routed %s (%ld) in %s\n", programName(),
                 specification_name(spec), static_cast<long>(spec), kFlagWhere);
}
}  // namespace

int writeFlagPair(Context &, ZqStream &s, ZQ_Specification spec, int override, int own) {
    if (override != 2) return writeInt(s, spec) && writeIntElement(s, flagValueToSend(override, own));
    int ok = writeInt(s, spec) && writeIntElement(s, own);
    if (!ok)
        dprintfx(0x83, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", programName(),
                 specification_name(spec), static_cast<long>(spec), kFlagWhere);
    else
        traceRoutedFlag(spec);
    return ok;
}

int writeKey(ZqStream &s, Element *key) {
    ElementHolder holder(key);
    return key && key->route(s);
}

int readIntElement(ZqStream &s, int &value) {
    bool converted = false;
    return Element::route_decode_int(s, value, converted) && converted;
}

int readIntFlag(ZqStream &s, int &flag) {
    bool converted = false;
    return Element::route_decode_int(s, flag, converted);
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

// Only called on an open run, with the words a head holds (well within
// the room).
void WireRun::word(int value) {
    const uint32_t w = htonl(static_cast<uint32_t>(value));
    std::memcpy(at_ + size_, &w, sizeof w);
    size_ += 4;
    endsInWord_ = true;
}

bool WireRun::text(const char *text, u_int len) {
    const u_int padded = len + ZqStream::paddingOf(len);
    if (size_ + 4 + padded > kRoom) return false;
    word(static_cast<int>(len));
    if (len == 0) return true;  // nothing follows the length, which stays the last value
    std::memcpy(at_ + size_, text, len);
    std::memset(at_ + size_ + len, 0, padded - len);
    size_ += padded;
    endsInWord_ = false;
    return true;
}

int writeUntaggedHeadAtOnce(ZqStream &s, const PeerVersion &peer, int lookupOverride,
                            int ownLookup, int ownOwns, const char *terminator) {
    WireRun run(s);
    if (!run.open()) return 0;
    if (!peer.sendsNoLookupValue()) run.word(flagValueToSend(lookupOverride, ownLookup));
    run.word(flagValueToSend(s.ownsOverride, ownOwns));
    run.word(s.updateMode);
    if (terminator) {
        run.word(ZQ_TYPE_STRING);
        if (!run.text(terminator, static_cast<u_int>(std::strlen(terminator)))) return 0;
    }
    run.end();
    return 1;
}

int writeTaggedHeadAtOnce(ZqStream &s, const PeerVersion &peer, const TaggedHead &head,
                          const char *terminator) {
    WireRun run(s);
    if (!run.open()) return 0;
    const bool sendsLookup = !peer.sendsNoLookupValue();
    if (sendsLookup) {
        run.word(head.lookupSpec);
        run.word(ZQ_TYPE_INT);
        run.word(flagValueToSend(head.lookupOverride, head.ownLookup));
    }
    run.word(head.ownsSpec);
    run.word(ZQ_TYPE_INT);
    run.word(flagValueToSend(head.ownsOverride, head.ownOwns));
    run.word(head.modeSpec);
    run.word(ZQ_TYPE_INT);
    run.word(s.updateMode);
    run.word(head.bodySpec);
    if (terminator) {
        run.word(ZQ_TYPE_STRING);
        // Nothing of the run reaches the stream before end(): a terminator
        // too long for it leaves the whole list to be routed one by one.
        if (!run.text(terminator, static_cast<u_int>(std::strlen(terminator)))) return 0;
    }
    run.end();
    if (sendsLookup && head.lookupOverride == 2) traceRoutedFlag(head.lookupSpec);
    if (head.ownsOverride == 2) traceRoutedFlag(head.ownsSpec);
    return 1;
}

}  // namespace ListRouting
