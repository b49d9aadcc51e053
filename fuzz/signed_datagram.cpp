// The signed messages between machines: a datagram opened by the datagram
// guard and a user credential verified, either as the raw bytes that came
// or (so that the checks after the signature are reached too) signed here
// with a pinned machine's key from fields the input gives, then altered at
// one byte the input names. A message accepted once must be refused the
// second time.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "runtime/security/DatagramSignature.h"
#include "runtime/security/SignedCredential.h"
#include "runtime/security/SignedDatagramGuard.h"
#include "runtime/security/test/TestMaterial.h"

namespace {

// Fixed clock for credentials taken raw from the input, so the time handed to the check is the
// same on every run.
constexpr time_t kNow = 1700000000;

// Both keys are pinned, each under its own name: the stranger key is known as "beta", so signing
// as "alpha" with it pairs a known key with the wrong name.
struct Pinned {
    TestKey alpha = newTestKey();
    TestKey stranger = newTestKey();
    std::shared_ptr<AuthorizedKeys> keys = std::make_shared<AuthorizedKeys>();
    Pinned() {
        fuzz::quietLog();
        string why;
        for (auto [key, name] : {std::pair{alpha.get(), "alpha"}, {stranger.get(), "beta"}}) {
            TestCert cert = newTestCert(key, name);
            if (keys->add(cert.get(), why) != 0) std::abort();
        }
    }
};

// Built on the first call and kept for the whole process, so the keys are generated once and not
// for each input.
Pinned &pinned() {
    static Pinned p;
    return p;
}

// The empty test comes first because size() - 1 would wrap. The mask is never 0, so a chosen byte
// really changes.
void alter(FuzzedDataProvider &in, std::vector<char> &wire) {
    if (wire.empty() || !in.ConsumeBool()) return;
    size_t at = in.ConsumeIntegralInRange<size_t>(0, wire.size() - 1);
    wire[at] = static_cast<char>(wire[at] ^ in.ConsumeIntegralInRange<uint8_t>(1, 255));
}

// A new replay cache for each call keeps earlier inputs from affecting this one; both opens share
// the guard, so the second must be refused.
void openDatagram(const std::vector<char> &wire) {
    SignedDatagramGuard::Material m;
    m.machine = "alpha";
    m.authorized = pinned().keys;
    m.seen = std::make_shared<ReplayCache>();
    SignedDatagramGuard guard(m);
    std::vector<char> payload;
    PeerIdentity sender;
    string why;
    if (guard.open(wire.data(), wire.size(), payload, sender, why) != 0) return;
    if (guard.open(wire.data(), wire.size(), payload, sender, why) == 0) std::abort();
}

void verifyCredential(const std::vector<char> &wire, time_t now) {
    ReplayCache seen;
    PeerIdentity user;
    string why;
    if (SignedCredential::verify(wire, *pinned().keys, seen, now, user, why) != 0) return;
    if (SignedCredential::verify(wire, *pinned().keys, seen, now, user, why) == 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Pinned &p = pinned();
    FuzzedDataProvider in(data, size);
    uint8_t how = in.ConsumeIntegral<uint8_t>();
    // Bits 0-1 of how pick the path, bit 2 the key, bits 3-4 the name. With 13 (binary 01101) a
    // datagram is sealed with the stranger key as "beta"; with 5 the same key signs as "alpha".
    EVP_PKEY *key = (how & 4) ? p.stranger.get() : p.alpha.get();
    const char *names[] = {"alpha", "beta", "gamma", ""};
    string machine = names[(how >> 3) & 3];
    // Integers are drawn from the end of the input, so the raw paths below still get its leading
    // bytes as the message.
    time_t signedAt = std::time(nullptr) + in.ConsumeIntegralInRange<int>(-120, 120);
    switch (how & 3) {
        case 0:
            openDatagram(in.ConsumeRemainingBytes<char>());
            break;
        case 1: {
            std::vector<char> payload = in.ConsumeBytes<char>(in.ConsumeIntegralInRange(0, 4096));
            std::vector<char> wire;
            string why;
            if (DatagramSignature::seal(payload.data(), payload.size(), key, machine, signedAt, wire,
                                        why) != 0)
                break;
            alter(in, wire);
            openDatagram(wire);
            break;
        }
        case 2:
            verifyCredential(in.ConsumeRemainingBytes<char>(), kNow);
            break;
        case 3: {
            PeerIdentity user;
            user.source = PeerIdentity::Source::LocalProcess;
            user.uid = in.ConsumeIntegral<uint32_t>();
            user.gid = user.uid;
            user.machine = machine;
            // Going through c_str() ends the name at its first zero byte.
            user.userName = in.ConsumeRandomLengthString(300).c_str();
            std::vector<char> wire;
            string why;
            if (SignedCredential::sign(user, key, machine, signedAt, wire, why) != 0) break;
            alter(in, wire);
            // Uses the real clock, as signedAt was set within 120 seconds of it; kNow would not
            // match.
            verifyCredential(wire, std::time(nullptr));
            break;
        }
    }
    return 0;
}
