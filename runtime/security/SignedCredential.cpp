/*
 * Builds and checks the credential that carries a user's identity between machines. sign writes
 * the fields in wire order and appends a signature over them; verify reads them in the same order,
 * so a change to one needs the same change in the other. verify then looks up the key by the
 * machine named in the message, checks signature and age, and records the nonce last. The caller's
 * ReplayCache is the only state that outlives a call.
 */
#include "runtime/security/SignedCredential.h"

#include <openssl/rand.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "runtime/security/Signature.h"
#include "runtime/security/WireFormat.h"

namespace SignedCredential {
namespace {
constexpr char kMagic[] = "TVUC1";
// Leaves out the terminating zero of kMagic, which is not sent.
constexpr size_t kMagicBytes = 5;
}  // namespace

using WireFormat::putInt;
using WireFormat::putText;

int sign(const PeerIdentity &user, EVP_PKEY *machineKey, const string &machine, time_t now,
         std::vector<char> &out, string &why) {
    // verify hands out SignedUser identities, so an identity that arrived by credential cannot be
    // signed again and passed on.
    if (user.source != PeerIdentity::Source::LocalProcess || user.userName.empty()) {
        why = "only a local user proved by its socket can be vouched for";
        return -1;
    }
    // The name limits match those verify reads with; a longer name would give a credential the
    // receiver calls malformed.
    if (!machineKey || machine.empty() || user.userName.length() > kMaxNameBytes ||
        machine.length() > kMaxNameBytes) {
        why = "the machine cannot sign credentials";
        return -1;
    }
    unsigned char nonce[kNonceBytes];
    if (RAND_bytes(nonce, sizeof nonce) != 1) {
        why = "no random nonce";
        return -1;
    }
    // assign discards earlier contents of out, so the signature covers this credential alone. User
    // "ann" on machine "n1" gives 5+4+(2+3)+(2+2)+8+16 = 42 signed bytes. Use out only when the
    // result is 0.
    out.assign(kMagic, kMagic + kMagicBytes);
    putInt(out, user.uid, 4);
    putText(out, user.userName);
    putText(out, machine);
    putInt(out, static_cast<uint64_t>(now), 8);
    WireFormat::putBytes(out, nonce, sizeof nonce);
    if (!Signature::append(machineKey, out)) {
        why = "the credential cannot be signed";
        return -1;
    }
    return 0;
}

int verify(const std::vector<char> &wire, const AuthorizedKeys &keys, ReplayCache &seen, time_t now,
           PeerIdentity &out, string &why) {
    WireFormat::Reader r(wire);
    const char *magic = nullptr;
    uint64_t uid = 0, issued = 0, sigLen = 0;
    string name, machine;
    const char *nonce = nullptr, *sig = nullptr;
    bool formed = r.bytes(kMagicBytes, magic) && memcmp(magic, kMagic, kMagicBytes) == 0 &&
                  r.number(4, uid) && r.text(kMaxNameBytes, name) &&
                  r.text(kMaxNameBytes, machine) && r.number(8, issued) &&
                  r.bytes(kNonceBytes, nonce);
    // Taken before the signature length is read, so it marks the end of the signed part.
    size_t signedBytes = r.pos();
    // atEnd refuses trailing bytes, which the signature would not cover.
    formed = formed && r.number(2, sigLen) && sigLen > 0 && sigLen <= Signature::kMaxBytes &&
             r.bytes(sigLen, sig) && r.atEnd();
    if (!formed) {
        why = "the user credential is malformed";
        return -1;
    }
    // The machine name is still only a claim here; it selects the key, and the signature check
    // below proves it.
    EVP_PKEY *key = keys.publicKeyOf(machine);
    if (!key) {
        why = string("the user credential is signed by ") + machine +
              ", which is not an authorized machine";
        return -1;
    }
    if (!Signature::valid(key, wire.data(), signedBytes, sig, sigLen)) {
        why = "the signature of the user credential is not valid";
        return -1;
    }
    // A value above the signed range turns negative and so counts as long expired.
    auto issuedAt = static_cast<int64_t>(issued);
    Signature::Age age = Signature::ageOf(issuedAt, now, kValiditySeconds, kClockSkewSeconds);
    if (age == Signature::Age::Future) {
        why = "the user credential is dated in the future";
        return -1;
    }
    if (age == Signature::Age::Expired) {
        why = "the user credential has expired";
        return -1;
    }
    // Comes after the other checks, so a forged or stale credential neither fills the cache nor
    // uses up a nonce. Issued at 1000, the entry expires at 1060 and is dropped from 1061 on,
    // exactly when ageOf starts to answer Expired.
    if (!seen.firstUse(machine, std::string(nonce, kNonceBytes),
                       Signature::expiryOf(issuedAt, kValiditySeconds), now)) {
        why = "the user credential was used before (replayed)";
        return -1;
    }
    // Resets out first so that nothing from an earlier identity remains; on failure out is
    // untouched.
    out = PeerIdentity();
    out.source = PeerIdentity::Source::SignedUser;
    out.uid = static_cast<uid_t>(uid);
    out.userName = name;
    out.machine = machine;
    return 0;
}

}  // namespace SignedCredential
