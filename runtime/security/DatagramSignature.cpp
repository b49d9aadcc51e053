/*
 * Packs a payload into a signed datagram and unpacks it again. seal() writes the fields in a fixed
 * order and signs them; open() reads them in that order, then tests sender, signature, age and
 * nonce in turn. The nonce comes last, so a forged or stale datagram cannot use up a nonce of the
 * real sender. The payload is assigned only after every test has passed.
 */
#include "runtime/security/DatagramSignature.h"

#include <openssl/rand.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "runtime/security/Signature.h"
#include "runtime/security/WireFormat.h"

namespace DatagramSignature {
namespace {
constexpr char kMagic[] = "TVDG1";
constexpr size_t kMagicBytes = 5;
}  // namespace

int seal(const char *payload, size_t n, EVP_PKEY *key, const string &machine, time_t now,
         std::vector<char> &out, string &why) {
    if (!key || machine.empty() || machine.length() > kMaxMachineNameBytes) {
        why = "this machine cannot sign datagrams";
        return -1;
    }
    // The length travels in 4 bytes, so a larger count would not fit the field.
    if (n > UINT32_MAX) {
        why = "the datagram is too large";
        return -1;
    }
    unsigned char nonce[kNonceBytes];
    if (RAND_bytes(nonce, sizeof nonce) != 1) {
        why = "no random nonce";
        return -1;
    }
    out.clear();
    out.reserve(n + 128);
    WireFormat::putBytes(out, kMagic, kMagicBytes);
    WireFormat::putText(out, machine);
    WireFormat::putInt(out, static_cast<uint64_t>(now), 8);
    WireFormat::putBytes(out, nonce, sizeof nonce);
    WireFormat::putInt(out, n, 4);
    WireFormat::putBytes(out, payload, n);
    if (!Signature::append(key, out)) {
        why = "the datagram cannot be signed";
        return -1;
    }
    return 0;
}

// Parsing fills machine before anything is proved, so a caller may rely on it only when the answer
// is 0.
int open(const char *wire, size_t n, const AuthorizedKeys &keys, ReplayCache &seen, time_t now,
         std::vector<char> &payload, string &machine, string &why) {
    WireFormat::Reader r(wire, n);
    const char *magic = nullptr, *nonce = nullptr, *body = nullptr, *sig = nullptr;
    uint64_t sent = 0, length = 0, sigLen = 0;
    bool formed = r.bytes(kMagicBytes, magic) && memcmp(magic, kMagic, kMagicBytes) == 0 &&
                  r.text(kMaxMachineNameBytes, machine) && r.number(8, sent) &&
                  r.bytes(kNonceBytes, nonce) && r.number(4, length) && r.bytes(length, body);
    // Taken before the signature length is read, since the signature covers exactly the bytes up
    // to here: a 4-byte name and a 10-byte payload give 5+2+4+8+16+4+10 = 49.
    size_t signedBytes = r.pos();
    // atEnd refuses trailing bytes, which the signature would not cover.
    formed = formed && r.number(2, sigLen) && sigLen > 0 && sigLen <= Signature::kMaxBytes &&
             r.bytes(sigLen, sig) && r.atEnd();
    if (!formed) {
        why = "the datagram is not signed or is malformed";
        return -1;
    }
    EVP_PKEY *key = keys.publicKeyOf(machine);
    if (!key) {
        why = string("the datagram names the sender ") + machine +
              ", which is not an authorized machine";
        return -1;
    }
    if (!Signature::valid(key, wire, signedBytes, sig, sigLen)) {
        why = string("the signature of the datagram from ") + machine + " is not valid";
        return -1;
    }
    auto sentAt = static_cast<int64_t>(sent);
    Signature::Age age = Signature::ageOf(sentAt, now, kWindowSeconds, kClockSkewSeconds);
    if (age != Signature::Age::Fresh) {
        why = string("the datagram from ") + machine +
              (age == Signature::Age::Future ? " is dated in the future" : " is stale");
        return -1;
    }
    if (!seen.firstUse(machine, std::string(nonce, kNonceBytes),
                       Signature::expiryOf(sentAt, kWindowSeconds), now)) {
        why = string("the datagram from ") + machine + " was received before (replayed)";
        return -1;
    }
    payload.assign(body, body + length);
    return 0;
}
}  // namespace DatagramSignature
