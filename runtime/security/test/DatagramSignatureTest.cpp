// Signed datagrams between machines: what a machine seals, and every
// datagram a receiver must drop (unsigned, truncated, altered, forged,
// from an unknown machine, stale, dated ahead, replayed), with the clock
// given to each check.
#include "runtime/security/DatagramSignature.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "TestMaterial.h"

namespace {
// The base time that the tests seal and open at, so the age of a datagram does not depend on when
// they run.
constexpr time_t kSent = 1700000000;
const std::string kPayload = "a transaction's record";

// An empty text is found in any reason, so a case that expects no particular reason can give "".
bool says(const string &why, const char *text) {
    return std::string(why.c_str()).find(text) != std::string::npos;
}

// Authorizes alpha and beta but not the stranger's key. The key list and the replay cache are
// shared by all the opens of one test and start anew with the next.
class DatagramSignatureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        alphaKey_ = newTestKey();
        betaKey_ = newTestKey();
        strangerKey_ = newTestKey();
        string why;
        for (auto [key, name] : {std::pair{alphaKey_.get(), "alpha"}, {betaKey_.get(), "beta"}}) {
            TestCert cert = newTestCert(key, name);
            ASSERT_EQ(keys_.add(cert.get(), why), 0) << why.c_str();
        }
    }
    // Seals with any key under any machine name, matching or not, so that the tests can build
    // forgeries. Sealing itself must succeed, since it is the receiver that is tested.
    std::vector<char> seal(EVP_PKEY *key, const char *machine, time_t at,
                           const std::string &payload = kPayload) {
        std::vector<char> wire;
        string why;
        EXPECT_EQ(
            DatagramSignature::seal(payload.data(), payload.size(), key, machine, at, wire, why), 0)
            << why.c_str();
        return wire;
    }
    // 0 and the payload and sender when the datagram opens at now.
    int open(const std::vector<char> &wire, time_t now, std::string *payload = nullptr,
             string *why = nullptr) {
        std::vector<char> out;
        string machine, reason;
        // Passing the same seen_ each time is what makes a second open of one datagram a replay.
        int rc = DatagramSignature::open(wire.data(), wire.size(), keys_, seen_, now, out, machine,
                                         reason);
        if (payload) *payload = std::string(out.begin(), out.end());
        if (why) *why = reason;
        // Set only on success, so a refused datagram leaves the last accepted sender in place.
        if (rc == 0) sender_ = machine;
        return rc;
    }

    TestKey alphaKey_, betaKey_, strangerKey_;
    AuthorizedKeys keys_;
    ReplayCache seen_;
    string sender_;
};

TEST_F(DatagramSignatureTest, ASealedDatagramOpensOnceWithItsPayloadAndSender) {
    std::vector<char> wire = seal(alphaKey_.get(), "alpha", kSent);
    std::string payload;
    // Opened one second after sending, and again at two seconds below. Both times are acceptable,
    // so only the replay cache can refuse the second.
    ASSERT_EQ(open(wire, kSent + 1, &payload), 0);
    EXPECT_EQ(payload, kPayload);
    EXPECT_EQ(sender_, string("alpha"));
    string why;
    EXPECT_EQ(open(wire, kSent + 2, nullptr, &why), -1);
    EXPECT_TRUE(says(why, "replayed")) << why.c_str();
    // Two datagrams of the same bytes differ by their nonces.
    EXPECT_EQ(open(seal(alphaKey_.get(), "alpha", kSent), kSent), 0);
    // An empty payload is a datagram too.
    EXPECT_EQ(open(seal(betaKey_.get(), "beta", kSent, ""), kSent, &payload), 0);
    EXPECT_EQ(payload, "");
}

// Both bounds are inclusive: a datagram exactly the window old, or exactly the skew ahead, still
// opens, and one second more is refused.
TEST_F(DatagramSignatureTest, TheWindowAndTheSkewBoundTheSendTime) {
    const int window = DatagramSignature::kWindowSeconds,
              skew = DatagramSignature::kClockSkewSeconds;
    // The extreme times guard the arithmetic: kSent minus INT64_MIN does not fit in 64 bits, so a
    // plain subtraction would overflow instead of giving a great age.
    struct Case {
        time_t sent;
        bool opens;
        const char *why;
    } cases[] = {
        {kSent - window, true, ""},
        {kSent - window - 1, false, "stale"},
        {kSent + skew, true, ""},
        {kSent + skew + 1, false, "dated in the future"},
        {0, false, "stale"},
        {static_cast<time_t>(INT64_MAX), false, "dated in the future"},
        {static_cast<time_t>(INT64_MIN), false, "stale"},
    };
    for (const Case &c : cases) {
        string why;
        // Each case is sealed anew and so has its own nonce, which keeps the replay check out of
        // the result.
        EXPECT_EQ(open(seal(alphaKey_.get(), "alpha", c.sent), kSent, nullptr, &why) == 0, c.opens)
            << c.sent;
        EXPECT_TRUE(says(why, c.why)) << c.sent << ": " << why.c_str();
    }
}

// Each case breaks one thing and expects the reason belonging to it, so a datagram refused for the
// wrong cause also fails the test.
TEST_F(DatagramSignatureTest, UnsignedAlteredForgedAndForeignDatagramsAreRefused) {
    const std::vector<char> good = seal(alphaKey_.get(), "alpha", kSent);
    // The payload follows 5 leading bytes, a 2-byte name length, the 5 letters of "alpha", the
    // 8-byte send time, the nonce and 4 more bytes. The name thus starts at 7, the time at 12 and
    // the nonce at 20.
    const size_t payloadAt = 5 + 2 + 5 + 8 + DatagramSignature::kNonceBytes + 4;
    auto flip = [&](size_t at) {
        std::vector<char> w = good;
        // Changes a single bit. In the last byte of the send time this moves the time by one
        // second, so the signature and not the age must give it away.
        w[at] ^= 0x01;
        return w;
    };
    std::vector<char> longer = good;
    longer.push_back(0);
    // Sealed by beta's key as "betb", then altered at byte 10 to read "beta". Name and key now fit
    // each other, but the signature was made over the other name. The equal length keeps the later
    // fields in place.
    std::vector<char> renamed = seal(betaKey_.get(), "betb", kSent);
    renamed[5 + 2 + 3] = 'a';
    struct Case {
        const char *what;
        std::vector<char> wire;
        const char *why;
    } cases[] = {
        {"unsigned", std::vector<char>(kPayload.begin(), kPayload.end()), "not signed"},
        {"empty", {}, "not signed"},
        {"magic", flip(0), "not signed"},
        {"payload", flip(payloadAt), "signature"},
        {"send time", flip(5 + 2 + 5 + 7), "signature"},
        {"nonce", flip(5 + 2 + 5 + 8), "signature"},
        {"signature", flip(good.size() - 1), "signature"},
        {"trailing byte", longer, "malformed"},
        {"sender renamed", renamed, "signature"},
        {"another machine's key", seal(betaKey_.get(), "alpha", kSent), "signature"},
        {"a stranger's key", seal(strangerKey_.get(), "alpha", kSent), "signature"},
        {"unknown machine", seal(strangerKey_.get(), "gamma", kSent), "not an authorized"},
    };
    for (const Case &c : cases) {
        string why;
        // Opened at the time of sending, so age cannot be the cause of a refusal.
        EXPECT_EQ(open(c.wire, kSent, nullptr, &why), -1) << c.what;
        EXPECT_TRUE(says(why, c.why)) << c.what << ": " << why.c_str();
    }
    // None of them used up the nonce of the good one.
    EXPECT_EQ(open(good, kSent), 0);
}

TEST_F(DatagramSignatureTest, EveryTruncationIsRefusedWithoutReadingPastTheEnd) {
    const std::vector<char> good = seal(alphaKey_.get(), "alpha", kSent);
    // Covers each length from 0 to one byte short, so every field is cut at each of its bytes.
    for (size_t n = 0; n < good.size(); ++n) {
        // A copy of exactly n bytes, so that a read past them is caught.
        std::vector<char> cut(good.begin(), good.begin() + static_cast<long>(n));
        EXPECT_EQ(open(cut, kSent), -1) << n;
    }
    // The whole datagram still opens, so its refused beginnings did not enter its nonce in the
    // cache.
    EXPECT_EQ(open(good, kSent), 0);
}

// The sender's side refuses a null key, an empty name and a name one byte over the bound.
TEST_F(DatagramSignatureTest, AMachineWithoutKeyOrNameCannotSeal) {
    std::vector<char> wire;
    string why;
    EXPECT_EQ(DatagramSignature::seal("x", 1, nullptr, "alpha", kSent, wire, why), -1);
    EXPECT_EQ(DatagramSignature::seal("x", 1, alphaKey_.get(), "", kSent, wire, why), -1);
    // Built from the constant, so the case stays just past the bound if the bound changes.
    std::string tooLong(kMaxMachineNameBytes + 1, 'a');
    EXPECT_EQ(DatagramSignature::seal("x", 1, alphaKey_.get(), tooLong.c_str(), kSent, wire, why),
              -1);
}
}  // namespace
