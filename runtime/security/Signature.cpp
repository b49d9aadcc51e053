/*
 * Makes and checks SHA-256 signatures over byte buffers and judges a message's age. append signs
 * what the buffer holds and adds the signature to its end, so it has to be the last step in
 * building a message; a checker must pass valid only the bytes before the length field. ageOf and
 * expiryOf share the same validity limit, so a remembered message outlasts its fresh period.
 */
#include "runtime/security/Signature.h"

#include <climits>
#include <memory>

#include "runtime/security/WireFormat.h"

namespace Signature {
namespace {
struct MdFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdFree>;
}  // namespace

bool append(EVP_PKEY *key, std::vector<char> &out) {
    if (!key) return false;
    MdCtx md(EVP_MD_CTX_new());
    const auto *data = reinterpret_cast<const unsigned char *>(out.data());
    size_t sigLen = 0;
    // The call without a buffer yields an upper bound for the size; the real call below then sets
    // sigLen to the actual length, which varies for ECDSA.
    if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(md.get(), nullptr, &sigLen, data, out.size()) != 1 || sigLen > kMaxBytes)
        return false;
    unsigned char sig[kMaxBytes];
    if (EVP_DigestSign(md.get(), sig, &sigLen, data, out.size()) != 1) return false;
    // data points into out and may dangle once out grows, so signing must be finished before this.
    // Until here a failure leaves out unchanged.
    WireFormat::putInt(out, sigLen, 2);
    WireFormat::putBytes(out, sig, sigLen);
    return true;
}

bool valid(EVP_PKEY *key, const char *data, size_t n, const char *sig, size_t sigLen) {
    MdCtx md(EVP_MD_CTX_new());
    return key && md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
           EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char *>(sig), sigLen,
                            reinterpret_cast<const unsigned char *>(data), n) == 1;
}

Age ageOf(int64_t issued, time_t now, int validSeconds, int skewSeconds) {
    // A difference past the 64-bit range is far outside the window either way.
    int64_t age = 0;
    bool far = __builtin_sub_overflow(static_cast<int64_t>(now), issued, &age);
    // With validity 60, skew 5 and now 1000, an issue time of 1006 is Future, 1005 and 940 are
    // Fresh, and 939 is Expired. When the subtraction overflows, age is meaningless and comparing
    // the two times directly picks the side.
    if (far ? issued > static_cast<int64_t>(now) : age < -skewSeconds) return Age::Future;
    if (far || age > validSeconds) return Age::Expired;
    return Age::Fresh;
}

time_t expiryOf(int64_t issued, int validSeconds) {
    int64_t expires = 0;
    // Saturates, so an issue time near the top of the range does not wrap to a past expiry.
    if (__builtin_add_overflow(issued, validSeconds, &expires)) expires = INT64_MAX;
    return static_cast<time_t>(expires);
}
}  // namespace Signature
