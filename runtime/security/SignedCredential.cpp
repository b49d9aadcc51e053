#include "runtime/security/SignedCredential.h"

#include <openssl/rand.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace SignedCredential {
namespace {

constexpr char kMagic[] = "TVUC1";
constexpr size_t kMagicBytes = 5;
constexpr size_t kMaxSignatureBytes = 512;

struct MdFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdFree>;

void putInt(std::vector<char> &out, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void putText(std::vector<char> &out, const string &text) {
    putInt(out, static_cast<uint64_t>(text.length()), 2);
    out.insert(out.end(), text.c_str(), text.c_str() + text.length());
}

// Reads the wire form with every length checked against what is left.
class Reader {
  public:
    explicit Reader(const std::vector<char> &in) : in_(in) {}
    bool bytes(size_t n, const char *&at) {
        if (n > in_.size() - pos_) return false;
        at = in_.data() + pos_;
        pos_ += n;
        return true;
    }
    bool number(int width, uint64_t &v) {
        const char *at = nullptr;
        if (!bytes(static_cast<size_t>(width), at)) return false;
        v = 0;
        for (int i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(at[i]);
        return true;
    }
    bool text(string &out) {
        uint64_t n = 0;
        const char *at = nullptr;
        if (!number(2, n) || n == 0 || n > kMaxNameBytes || !bytes(n, at)) return false;
        if (memchr(at, '\0', n)) return false;
        out = string(std::string(at, n).c_str());
        return true;
    }
    size_t pos() const { return pos_; }
    bool atEnd() const { return pos_ == in_.size(); }

  private:
    const std::vector<char> &in_;
    size_t pos_ = 0;
};

}  // namespace

int sign(const PeerIdentity &user, EVP_PKEY *machineKey, const string &machine, time_t now,
         std::vector<char> &out, string &why) {
    if (user.source != PeerIdentity::Source::LocalProcess || user.userName.empty()) {
        why = "only a local user proved by its socket can be vouched for";
        return -1;
    }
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
    out.assign(kMagic, kMagic + kMagicBytes);
    putInt(out, user.uid, 4);
    putText(out, user.userName);
    putText(out, machine);
    putInt(out, static_cast<uint64_t>(now), 8);
    out.insert(out.end(), reinterpret_cast<char *>(nonce),
               reinterpret_cast<char *>(nonce) + sizeof nonce);
    MdCtx md(EVP_MD_CTX_new());
    size_t sigLen = 0;
    if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, machineKey) != 1 ||
        EVP_DigestSign(md.get(), nullptr, &sigLen,
                       reinterpret_cast<const unsigned char *>(out.data()), out.size()) != 1 ||
        sigLen > kMaxSignatureBytes) {
        why = "the credential cannot be signed";
        return -1;
    }
    std::vector<unsigned char> sig(sigLen);
    if (EVP_DigestSign(md.get(), sig.data(), &sigLen,
                       reinterpret_cast<const unsigned char *>(out.data()), out.size()) != 1) {
        why = "the credential cannot be signed";
        return -1;
    }
    putInt(out, sigLen, 2);
    out.insert(out.end(), sig.begin(), sig.begin() + static_cast<long>(sigLen));
    return 0;
}

int verify(const std::vector<char> &wire, const AuthorizedKeys &keys, ReplayCache &seen, time_t now,
           PeerIdentity &out, string &why) {
    Reader r(wire);
    const char *magic = nullptr;
    uint64_t uid = 0, issued = 0, sigLen = 0;
    string name, machine;
    const char *nonce = nullptr, *sig = nullptr;
    bool formed = r.bytes(kMagicBytes, magic) && memcmp(magic, kMagic, kMagicBytes) == 0 &&
                  r.number(4, uid) && r.text(name) && r.text(machine) && r.number(8, issued) &&
                  r.bytes(kNonceBytes, nonce);
    size_t signedBytes = r.pos();
    formed = formed && r.number(2, sigLen) && sigLen > 0 && sigLen <= kMaxSignatureBytes &&
             r.bytes(sigLen, sig) && r.atEnd();
    if (!formed) {
        why = "the user credential is malformed";
        return -1;
    }
    EVP_PKEY *key = keys.publicKeyOf(machine);
    if (!key) {
        why = string("the user credential is signed by ") + machine +
              ", which is not an authorized machine";
        return -1;
    }
    MdCtx md(EVP_MD_CTX_new());
    if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char *>(sig), sigLen,
                         reinterpret_cast<const unsigned char *>(wire.data()), signedBytes) != 1) {
        why = "the signature of the user credential is not valid";
        return -1;
    }
    // The age is taken without overflow whatever the two clocks say: a
    // difference past the 64-bit range is far outside the window either way.
    auto issuedAt = static_cast<int64_t>(issued);
    int64_t age = 0;
    bool far = __builtin_sub_overflow(static_cast<int64_t>(now), issuedAt, &age);
    if (far ? issuedAt > static_cast<int64_t>(now) : age < -kClockSkewSeconds) {
        why = "the user credential is dated in the future";
        return -1;
    }
    if (far || age > kValiditySeconds) {
        why = "the user credential has expired";
        return -1;
    }
    int64_t expires = 0;
    if (__builtin_add_overflow(issuedAt, kValiditySeconds, &expires)) expires = INT64_MAX;
    if (!seen.firstUse(machine, std::string(nonce, kNonceBytes), static_cast<time_t>(expires),
                       now)) {
        why = "the user credential was used before (replayed)";
        return -1;
    }
    out = PeerIdentity();
    out.source = PeerIdentity::Source::SignedUser;
    out.uid = static_cast<uid_t>(uid);
    out.userName = name;
    out.machine = machine;
    return 0;
}

}  // namespace SignedCredential
