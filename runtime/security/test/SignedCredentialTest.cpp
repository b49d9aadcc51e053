// Signed user credentials: what a machine signs, and everything a receiver
// must refuse (malformed, truncated, altered, expired, future-dated,
// replayed, foreign) with the clock given to each check.
#include "runtime/security/SignedCredential.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "TestMaterial.h"

namespace {
// Each sign and verify call takes its time as an argument, so the tests count from this fixed
// second and their results do not depend on when they run.
constexpr time_t kIssued = 1700000000;

// Signing accepts no source but LocalProcess, so this is the starting point for every credential
// that sign is expected to make. Tests that need a refused identity build another one or change
// the source afterwards.
PeerIdentity localUser(const char *name, uid_t uid = 1234) {
    PeerIdentity id;
    id.source = PeerIdentity::Source::LocalProcess;
    id.uid = uid;
    id.gid = 100;
    id.pid = 42;
    id.machine = "alpha";
    id.userName = name;
    return id;
}

// The wire form laid out field by field, so that a test can sign exactly
// the bytes it means to, malformed ones included.
struct Fields {
    // The defaults form a credential that verifies when signed with alpha's key and checked at
    // kIssued. A test changes just the fields it is about, so a refusal can be put down to that
    // change.
    std::string magic = "TVUC1";
    uint32_t uid = 1234;
    std::string name = "alice";
    // The override changes only the number written in front of the name; the name's bytes still
    // follow in full, so the two can disagree.
    long nameLength = -1;  // -1: the real length
    std::string machine = "alpha";
    uint64_t issued = kIssued;
    std::string nonce = std::string(16, '\x5a');
    long signatureLength = -1;  // -1: the real length
};

// Writes the low bytes of v with the most significant first: put(out, 1234, 4) appends 00 00 04
// d2. Higher bits that do not fit are dropped, so a length above 65535 would wrap in a two-byte
// field.
void put(std::vector<char> &out, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The signature covers everything from the magic to the end of the nonce, so it has to be made
// after those fields are laid out and before its own length is appended. Answers an empty vector
// when signing fails, which callers must tell apart from a wire that was built.
std::vector<char> encode(const Fields &f, EVP_PKEY *key) {
    std::vector<char> out(f.magic.begin(), f.magic.end());
    put(out, f.uid, 4);
    put(out, f.nameLength < 0 ? f.name.size() : static_cast<uint64_t>(f.nameLength), 2);
    out.insert(out.end(), f.name.begin(), f.name.end());
    put(out, f.machine.size(), 2);
    out.insert(out.end(), f.machine.begin(), f.machine.end());
    put(out, f.issued, 8);
    out.insert(out.end(), f.nonce.begin(), f.nonce.end());
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    size_t len = 0;
    std::vector<unsigned char> sig(512);
    // On entry len is the room in the buffer, and EVP_DigestSign replaces it with the bytes really
    // written. An ECDSA signature from a P-256 key takes at most 72 bytes, so 512 leaves ample
    // room.
    len = sig.size();
    bool ok = md && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestSign(md, sig.data(), &len,
                             reinterpret_cast<const unsigned char *>(out.data()), out.size()) == 1;
    // Freed ahead of the failure return so that both ways out release it; EVP_MD_CTX_free accepts
    // null.
    EVP_MD_CTX_free(md);
    if (!ok) return {};
    // This length lies outside the signed bytes. A false signatureLength therefore leaves the
    // signature itself correct, and the refusal must come from the way the field is read.
    put(out, f.signatureLength < 0 ? len : static_cast<uint64_t>(f.signatureLength), 2);
    // Just the first len bytes are signature; the rest of the buffer is zero padding and would
    // count as trailing data.
    out.insert(out.end(), sig.begin(), sig.begin() + static_cast<long>(len));
    return out;
}

class SignedCredentialTest : public ::testing::Test {
  protected:
    // The certificates of alpha and beta are pinned in keys. strangerKey is made but never added,
    // which gives the tests a working key that nobody vouches for.
    void SetUp() override {
        alphaKey = newTestKey();
        betaKey = newTestKey();
        strangerKey = newTestKey();
        ASSERT_TRUE(alphaKey && betaKey && strangerKey);
        TestCert alpha = newTestCert(alphaKey.get(), "alpha");
        TestCert beta = newTestCert(betaKey.get(), "beta");
        ASSERT_TRUE(alpha && beta);
        string why;
        ASSERT_EQ(keys.add(alpha.get(), why), 0) << why.c_str();
        ASSERT_EQ(keys.add(beta.get(), why), 0) << why.c_str();
    }

    // Always signs as alpha with alpha's key. A signing failure is recorded without stopping the
    // test, so a caller may still receive an empty wire.
    std::vector<char> signAt(const PeerIdentity &user, time_t now) {
        std::vector<char> out;
        string why;
        EXPECT_EQ(SignedCredential::sign(user, alphaKey.get(), "alpha", now, out, why), 0)
            << why.c_str();
        return out;
    }

    // verify's result with a fresh replay cache; why gets the reason.
    int check(const std::vector<char> &wire, time_t now, std::string *why = nullptr) {
        // A cache that lived longer would refuse the second check of the same wire as replayed and
        // hide the result the test is after. Tests about replay call checkWith with a cache of
        // their own.
        ReplayCache fresh;
        return checkWith(fresh, wire, now, why);
    }
    int checkWith(ReplayCache &cache, const std::vector<char> &wire, time_t now,
                  std::string *why = nullptr) {
        PeerIdentity out;
        string reason;
        int rc = SignedCredential::verify(wire, keys, cache, now, out, reason);
        if (why) *why = reason.c_str();
        // Updated on success alone, so after a refusal it still holds the last identity accepted
        // in this test, or the default one if there was none.
        if (rc == 0) accepted = out;
        return rc;
    }

    TestKey alphaKey, betaKey, strangerKey;
    AuthorizedKeys keys;
    PeerIdentity accepted;
};

TEST_F(SignedCredentialTest, ASignedLocalUserArrivesAsTheSameSignedUser) {
    // The uid differs from the 1234 that localUser and Fields use by default, so a uid that was
    // not carried through the wire would show.
    std::vector<char> wire = signAt(localUser("alice", 4321), kIssued);
    ASSERT_EQ(check(wire, kIssued), 0);
    EXPECT_EQ(accepted.source, PeerIdentity::Source::SignedUser);
    EXPECT_EQ(accepted.uid, 4321u);
    EXPECT_EQ(accepted.userName, "alice");
    EXPECT_EQ(accepted.machine, "alpha");
    EXPECT_TRUE(accepted.isUser());
    // The test's own layout is the one the signer writes.
    EXPECT_EQ(check(encode(Fields{}, alphaKey.get()), kIssued), 0);
    // Two credentials of one user never share a nonce.
    EXPECT_NE(signAt(localUser("alice", 4321), kIssued), wire);
}

TEST_F(SignedCredentialTest, OnlyALocalUserWithABoundedNameIsSigned) {
    struct Case {
        const char *what;
        PeerIdentity user;
        bool key;
        std::string machine;
        bool signs;
    };
    // This identity carries a user name as well, so its refusal has to come from the source and
    // not from a missing name.
    PeerIdentity machine;
    machine.source = PeerIdentity::Source::Machine;
    machine.machine = "beta";
    machine.userName = "alice";
    PeerIdentity relayed = localUser("alice");
    relayed.source = PeerIdentity::Source::SignedUser;
    // The limit holds for user and machine names alike: kMaxNameBytes bytes are signed in both
    // places at once, and one byte more in either is refused.
    std::string longest(SignedCredential::kMaxNameBytes, 'n');
    std::string tooLong(SignedCredential::kMaxNameBytes + 1, 'n');
    const Case cases[] = {
        {"a local user", localUser("alice"), true, "alpha", true},
        {"the longest name", localUser(longest.c_str()), true, longest, true},
        {"unproved", PeerIdentity(), true, "alpha", false},
        {"a machine", machine, true, "alpha", false},
        {"a user signed elsewhere", relayed, true, "alpha", false},
        {"a local user without a name", localUser(""), true, "alpha", false},
        {"a user name too long", localUser(tooLong.c_str()), true, "alpha", false},
        {"a machine name too long", localUser("alice"), true, tooLong, false},
        {"no machine name", localUser("alice"), true, "", false},
        {"no key", localUser("alice"), false, "alpha", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<char> out;
        string why;
        // The key is borrowed from the fixture. The row without a key passes null, which sign must
        // answer with -1 and a reason like the other refusals.
        int rc = SignedCredential::sign(c.user, c.key ? alphaKey.get() : nullptr, c.machine.c_str(),
                                        kIssued, out, why);
        EXPECT_EQ(rc, c.signs ? 0 : -1);
        if (!c.signs) {
            EXPECT_FALSE(why.empty());
        }
    }
}

TEST_F(SignedCredentialTest, TheValidityWindowAndTheClockSkewAreHeldToTheSecond) {
    struct Case {
        const char *what;
        long long issued;  // as the signer's clock had it
        long long now;     // the receiver's clock
        bool accepted;
        const char *reason;
    };
    // The rows reach both ends of long long, where a plain issued + window or now - issued would
    // overflow. Such a wrap could turn a far future or far past time into one that looks current.
    const long long t = kIssued;
    // Both bounds are inclusive. A credential issued at t is still good at t + window and expired
    // one second later; one issued at t + skew is good at t, and one issued a second after that is
    // from the future.
    const long long window = SignedCredential::kValiditySeconds;
    const long long skew = SignedCredential::kClockSkewSeconds;
    const Case cases[] = {
        {"just issued", t, t, true, ""},
        {"at the end of the window", t, t + window, true, ""},
        {"one second past the window", t, t + window + 1, false, "expired"},
        {"a day old", t, t + 86400, false, "expired"},
        {"issued at the epoch", 0, t, false, "expired"},
        {"the issuer's clock ahead by the skew", t + skew, t, true, ""},
        {"the issuer's clock ahead by more", t + skew + 1, t, false, "future"},
        {"issued at the end of time", LLONG_MAX, t, false, "future"},
        {"issued before the epoch", -1, t, false, "expired"},
        {"issued at the start of time", LLONG_MIN, t, false, "expired"},
        {"the receiver at the end of time", t, LLONG_MAX, false, "expired"},
        {"the receiver at the start of time", t, LLONG_MIN, false, "future"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<char> wire = signAt(localUser("alice"), static_cast<time_t>(c.issued));
        std::string why;
        EXPECT_EQ(check(wire, static_cast<time_t>(c.now), &why), c.accepted ? 0 : -1);
        // Accepted rows have an empty reason, which find locates at position 0, so this line tests
        // the wording of refusals only.
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
}

TEST_F(SignedCredentialTest, EveryTruncationAndEveryExtraByteIsMalformed) {
    std::vector<char> wire = signAt(localUser("alice"), kIssued);
    // Runs from the empty wire up to one byte short of the whole. The expected reason is
    // "malformed" throughout, so even a cut inside the signature must be noticed from the lengths
    // and not reported as a bad signature.
    for (size_t n = 0; n < wire.size(); ++n) {
        SCOPED_TRACE(n);
        std::string why;
        EXPECT_EQ(check(std::vector<char>(wire.begin(), wire.begin() + static_cast<long>(n)),
                        kIssued, &why),
                  -1);
        EXPECT_NE(why.find("malformed"), std::string::npos) << why;
    }
    // A NUL and a printable byte are both tried, since neither may pass as padding after the
    // signature.
    for (char extra : {'\0', 'x'}) {
        std::vector<char> longer = wire;
        longer.push_back(extra);
        std::string why;
        EXPECT_EQ(check(longer, kIssued, &why), -1);
        EXPECT_NE(why.find("malformed"), std::string::npos) << why;
    }
}

TEST_F(SignedCredentialTest, ValidlySignedButMalformedFieldsAreRefused) {
    struct Case {
        const char *what;
        Fields fields;
    };
    // Starts from the valid defaults and applies one change, which keeps each row down to the
    // single field it breaks.
    auto with = [](auto change) {
        Fields f;
        change(f);
        return f;
    };
    // These wires carry a signature made over the malformed bytes themselves, so the signature
    // check alone would not stop the rows that change signed fields. With nameLength 4 the reader
    // takes "alic", and the next length starts at the 'e': bytes 65 00 read as 25856, far past the
    // end.
    const Case cases[] = {
        {"another magic", with([](Fields &f) { f.magic = "TVUC2"; })},
        {"no magic", with([](Fields &f) { f.magic = ""; })},
        {"an empty user name", with([](Fields &f) { f.name = ""; })},
        {"an empty machine name", with([](Fields &f) { f.machine = ""; })},
        {"a NUL inside the user name", with([](Fields &f) { f.name = std::string("root\0x", 6); })},
        {"a NUL inside the machine name",
         with([](Fields &f) { f.machine = std::string("alpha\0", 6); })},
        {"a user name over the limit",
         with([](Fields &f) { f.name = std::string(SignedCredential::kMaxNameBytes + 1, 'a'); })},
        {"a name length past the end", with([](Fields &f) { f.nameLength = 0xffff; })},
        {"a name length one short", with([](Fields &f) { f.nameLength = 4; })},
        {"a short nonce", with([](Fields &f) { f.nonce.resize(15); })},
        {"a long nonce", with([](Fields &f) { f.nonce.resize(17); })},
        {"a signature length of 0", with([](Fields &f) { f.signatureLength = 0; })},
        {"a signature length past the end", with([](Fields &f) { f.signatureLength = 0xffff; })},
        {"a signature length one short", with([](Fields &f) { f.signatureLength = 60; })},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<char> wire = encode(c.fields, alphaKey.get());
        // An empty wire would be refused too, so without this a failed signing would let the row
        // pass for the wrong reason.
        ASSERT_FALSE(wire.empty());
        EXPECT_EQ(check(wire, kIssued), -1);
        // The fixture is new for each test and no row here is accepted, so accepted must still be
        // the unproved default.
        EXPECT_FALSE(accepted.proved());
    }
}

TEST_F(SignedCredentialTest, AnAlteredByteAnywhereIsRefusedAndSpendsNoNonce) {
    std::vector<char> wire = signAt(localUser("alice"), kIssued);
    // One cache serves all the altered copies, so a nonce recorded by any refused copy would still
    // be there at the end.
    ReplayCache cache;
    for (size_t at = 0; at < wire.size(); ++at) {
        // The lowest and the highest bit are flipped in turn, which changes a byte slightly and by
        // half its range. The magic, lengths, names, time, nonce and signature are all covered.
        for (unsigned char flip : {0x01, 0x80}) {
            SCOPED_TRACE(testing::Message() << "byte " << at << " flipped by " << int(flip));
            std::vector<char> altered = wire;
            altered[at] = static_cast<char>(altered[at] ^ flip);
            EXPECT_EQ(checkWith(cache, altered, kIssued), -1);
        }
    }
    // A nonce may be recorded only once the credential has passed its checks. If a refused copy
    // spent it, damaged copies could make the genuine credential look replayed.
    EXPECT_EQ(cache.size(), 0u);
    // The genuine credential, seen after all that, is still good once.
    EXPECT_EQ(checkWith(cache, wire, kIssued), 0);
}

TEST_F(SignedCredentialTest, OnlyTheNamedMachinesPinnedKeyVouches) {
    struct Case {
        const char *what;
        // A borrowed pointer; the fixture's TestKey members own the keys and outlive the table.
        EVP_PKEY *signer;
        std::string machine;
        const char *reason;
    };
    const Case cases[] = {
        {"beta's key in alpha's name", betaKey.get(), "alpha", "signature"},
        {"a key no certificate pins", strangerKey.get(), "alpha", "signature"},
        {"a machine with no certificate", strangerKey.get(), "gamma", "not an authorized"},
    };
    // The key is looked up by the machine name inside the credential. beta's key is pinned, but
    // for beta, so it fails under alpha's name with a signature error, while gamma fails earlier
    // because there is no key to try.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fields f;
        f.machine = c.machine;
        std::string why;
        EXPECT_EQ(check(encode(f, c.signer), kIssued, &why), -1);
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
    // The counterpart to the refusals: the same beta key is accepted once the credential names
    // beta.
    Fields asBeta;
    asBeta.machine = "beta";
    EXPECT_EQ(check(encode(asBeta, betaKey.get()), kIssued), 0);
    EXPECT_EQ(accepted.machine, "beta");
}

TEST_F(SignedCredentialTest, ACredentialIsAcceptedOnceWithinItsWindowAndForgottenAfter) {
    ReplayCache cache;
    std::vector<char> wire = signAt(localUser("alice"), kIssued);
    std::string why;
    ASSERT_EQ(checkWith(cache, wire, kIssued), 0);
    EXPECT_EQ(checkWith(cache, wire, kIssued + 1, &why), -1);
    EXPECT_NE(why.find("replayed"), std::string::npos) << why;
    // At the last second of the window the credential would still be valid by its time, so the
    // cache has to remember the nonce at least that long.
    EXPECT_EQ(checkWith(cache, wire, kIssued + SignedCredential::kValiditySeconds, &why), -1);
    EXPECT_NE(why.find("replayed"), std::string::npos) << why;
    // Past the window the credential is refused as expired, and the cache
    // lets its nonce go.
    EXPECT_EQ(checkWith(cache, wire, kIssued + SignedCredential::kValiditySeconds + 1, &why), -1);
    // "expired" rather than "replayed" shows that the time is what refuses it now, so the nonce no
    // longer needs to be kept.
    EXPECT_NE(why.find("expired"), std::string::npos) << why;
    std::vector<char> later = signAt(localUser("alice"), kIssued + 3600);
    ASSERT_EQ(checkWith(cache, later, kIssued + 3600), 0);
    // Two credentials were accepted through this cache, and the single entry left is the later
    // one's. Without the removal of old nonces the count would be 2 and the cache would keep
    // growing.
    EXPECT_EQ(cache.size(), 1u);
}

TEST_F(SignedCredentialTest, ANonceIsSpentPerMachineWhateverElseTheCredentialSays) {
    ReplayCache cache;
    // Every Fields value starts with the same nonce of sixteen 0x5a bytes, which is what makes the
    // later credentials collide with this one.
    Fields first;
    ASSERT_EQ(checkWith(cache, encode(first, alphaKey.get()), kIssued), 0);
    // The same nonce from alpha again, for another user and a later time.
    Fields again;
    // User, uid and time all differ and the signature is genuine, so only the repeated nonce under
    // alpha's name is left to cause the refusal.
    again.name = "bob";
    again.uid = 99;
    again.issued = kIssued + 10;
    std::string why;
    EXPECT_EQ(checkWith(cache, encode(again, alphaKey.get()), kIssued + 10, &why), -1);
    EXPECT_NE(why.find("replayed"), std::string::npos) << why;
    // beta's nonces are its own.
    Fields fromBeta;
    // The same sixteen bytes are accepted here, so the cache must tell entries apart by machine
    // and nonce together. With the nonce alone, one machine could use up another's.
    fromBeta.machine = "beta";
    EXPECT_EQ(checkWith(cache, encode(fromBeta, betaKey.get()), kIssued), 0);
}
}  // namespace
