#include "runtime/store/Digest.h"

#include <openssl/evp.h>

#include <memory>

namespace {
// The algorithm is fetched once for the process: an implicit fetch at every
// digest goes through the library's method store under its global lock.
// Never freed, as digests may still be made while the process exits.
const EVP_MD *sha256() {
    static const EVP_MD *const md = [] {
        const EVP_MD *fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return fetched ? fetched : EVP_sha256();
    }();
    return md;
}
}  // namespace

bool digestOf(std::initializer_list<DigestPart> parts, Digest &out) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), sha256(), nullptr) != 1) return false;
    for (const DigestPart &p : parts)
        if (p.length && EVP_DigestUpdate(ctx.get(), p.data, p.length) != 1) return false;
    unsigned int length = 0;
    return EVP_DigestFinal_ex(ctx.get(), out.data(), &length) == 1 && length == out.size();
}
