// Loading the authorized-keys directory and the machine a certificate
// proves: pinned by fingerprint, within its dates, one certificate per
// machine name.
#include "runtime/security/AuthorizedKeys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "SecurityTestUsers.h"
#include "TestMaterial.h"

namespace {

void writeText(const std::string &path, const std::string &text) {
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next load reads it.
    std::ofstream(path) << text;
}

// Bridges the runtime's string and std::string, so that the tests can search the reason with find
// and print it on failure.
int load(AuthorizedKeys &keys, const std::string &dir, std::string &why) {
    string reason;
    int rc = keys.load(dir.c_str(), reason);
    why = reason.c_str();
    return rc;
}

// Gives each test two machines with different keys and a directory of its own. The tests decide
// which certificates are written there, so the directory starts without any.
class AuthorizedKeysTest : public ::testing::Test {
  protected:
    void SetUp() override {
        key = newTestKey();
        otherKey = newTestKey();
        ASSERT_TRUE(key && otherKey);
        alpha = newTestCert(key.get(), "alpha");
        beta = newTestCert(otherKey.get(), "beta");
        ASSERT_TRUE(alpha && beta);
        // An empty path would make the tests write outside a scratch directory, so it ends the
        // test here.
        ASSERT_FALSE(dir.path().empty());
    }

    TestKey key, otherKey;
    TestCert alpha, beta;
    ScratchDir dir;
};

TEST_F(AuthorizedKeysTest, EveryPemCertificateIsPinnedUnderItsMachineName) {
    ASSERT_TRUE(writeCertFile(dir / "alpha.pem", alpha.get()));
    ASSERT_TRUE(writeCertFile(dir / "beta.pem", beta.get()));
    // The same certificate twice counts once; other names are not read.
    ASSERT_TRUE(writeCertFile(dir / "alpha-again.pem", alpha.get()));
    // These three have no suffix, a suffix that is not last, and a suffix with nothing before it.
    // If one were read, the load would fail, since a file holding no certificate is refused.
    writeText(dir / "README", "not a certificate");
    writeText(dir / "beta.pem.old", "not a certificate");
    writeText(dir / ".pem", "not a certificate");
    AuthorizedKeys keys;
    std::string why;
    ASSERT_EQ(load(keys, dir.path(), why), 0) << why;
    // Three .pem files were written, but alpha's two hold the same certificate.
    EXPECT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys.machineOf(alpha.get()), "alpha");
    EXPECT_EQ(keys.machineOf(beta.get()), "beta");
    ASSERT_NE(keys.publicKeyOf("alpha"), nullptr);
    // EVP_PKEY_eq answers 1 for equal keys and 0 or a negative number otherwise, so the result is
    // compared with 1 and not just taken as true.
    EXPECT_EQ(EVP_PKEY_eq(keys.publicKeyOf("alpha"), key.get()), 1);
    // Comparing the pointers shows that both spellings reach the same stored key, not merely an
    // equal one.
    EXPECT_EQ(keys.publicKeyOf("ALPHA"), keys.publicKeyOf("alpha"));
    EXPECT_EQ(keys.publicKeyOf("gamma"), nullptr);
    // Pinned means this very certificate: alpha's name on another key, or
    // alpha's key under a new certificate, proves nothing.
    TestCert impostor = newTestCert(otherKey.get(), "alpha");
    // Same key and name as the pinned alpha but other dates, so only a comparison of the whole
    // certificate can tell them apart.
    TestCert reissued = newTestCert(key.get(), "alpha", -60, 3600);
    EXPECT_EQ(keys.machineOf(impostor.get()), "");
    EXPECT_EQ(keys.machineOf(reissued.get()), "");
    EXPECT_EQ(keys.machineOf(nullptr), "");
}

// One bad .pem file fails the whole load instead of being skipped. Each case puts it beside a good
// certificate and expects the reason to name both the problem and the file.
TEST_F(AuthorizedKeysTest, ADirectoryThatCannotBeTrustedWholeIsRefused) {
    // The unwanted certificates share a third key, so a clash with alpha can come only from the
    // name and not from a repeated key.
    TestKey third = newTestKey();
    TestCert alphaAgain = newTestCert(third.get(), "alpha");
    TestCert alphaUpper = newTestCert(third.get(), "ALPHA");
    TestCert nameless = newTestCert(third.get(), "", -300, 86400, true);
    TestCert emptyName = newTestCert(third.get(), "");
    // The length 10 is given because the text has a NUL in the middle (4 + 1 + 5 bytes). Without
    // it the name would end at "beta" and the case would test an ordinary certificate.
    TestCert nulName = newTestCert(third.get(), std::string("beta\0alpha", 10));
    TestCert longName = newTestCert(third.get(), std::string(300, 'h'));
    ASSERT_TRUE(alphaAgain && alphaUpper && nameless && emptyName && nulName && longName);
    // Returns a function that writes the certificate to whatever path the loop picks. The pointer
    // is only borrowed, so the certificates above must outlive the table.
    auto cert = [](X509 *c) {
        return [c](const std::string &path) { ASSERT_TRUE(writeCertFile(path, c)); };
    };
    auto text = [](const char *t) { return [t](const std::string &path) { writeText(path, t); }; };
    struct Case {
        const char *what;
        std::function<void(const std::string &path)> make;  // makes path ("other.pem")
        // A part of the expected message, searched for and not compared whole.
        const char *reason;
    };
    const Case cases[] = {
        {"two certificates name one machine", cert(alphaAgain.get()), "two certificates"},
        {"names differing in case only", cert(alphaUpper.get()), "two certificates"},
        {"a certificate without a common name", cert(nameless.get()), "names no machine"},
        {"an empty common name", cert(emptyName.get()), "names no machine"},
        {"a NUL inside the common name", cert(nulName.get()), "names no machine"},
        {"a common name too long for a machine", cert(longName.get()), "names no machine"},
        {"a file that is no certificate", text("-----BEGIN CERTIFICATE-----\nAA\n"),
         "holds no certificate"},
        {"an empty file", text(""), "holds no certificate"},
        {"a private key in place of a certificate",
         [&](const std::string &path) { ASSERT_TRUE(writeKeyFile(path, third.get())); },
         "holds no certificate"},
        {"a directory named like a certificate",
         [](const std::string &path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); },
         "holds no certificate"},
        {"a link to nothing",
         [](const std::string &path) { ASSERT_EQ(symlink("/nonexistent/x.pem", path.c_str()), 0); },
         "cannot read"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh directory for each case keeps one bad file from causing the failure expected of
        // the next.
        ScratchDir one;
        ASSERT_TRUE(writeCertFile(one / "alpha.pem", alpha.get()));
        c.make(one / "other.pem");
        AuthorizedKeys keys;
        std::string why;
        EXPECT_EQ(load(keys, one.path(), why), -1);
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        // The message must point to the offending file and not just say that the load failed.
        EXPECT_NE(why.find("other.pem"), std::string::npos) << why;
    }
    AuthorizedKeys keys;
    std::string why;
    // A directory that does not exist is an error too, not an empty set of keys.
    EXPECT_EQ(load(keys, dir / "missing", why), -1);
    EXPECT_NE(why.find("cannot read the authorized-keys directory"), std::string::npos) << why;
}

// Runs in the child and answers with its exit code: 0 as expected, 2 the identity could not be
// changed, 3 the load did not fail, 4 it failed for another reason.
int loadAsNobody(void *arg) {
    const std::string &dir = *static_cast<const std::string *>(arg);
    // The group goes first, because after setuid the process may no longer change its group.
    if (setgid(65534) != 0 || setuid(65534) != 0) return 2;
    AuthorizedKeys keys;
    std::string why;
    if (load(keys, dir, why) != -1) return 3;
    return why.find("cannot read") != std::string::npos &&
                   why.find("Permission denied") != std::string::npos
               ? 0
               : 4;
}

TEST_F(AuthorizedKeysTest, ACertificateTheDaemonCannotReadFailsTheLoad) {
    // Root reads files whatever their mode, so the refusal can only be seen from a process that
    // has given root up.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to read as another user";
    ASSERT_TRUE(writeCertFile(dir / "alpha.pem", alpha.get()));
    // Mode 0600 leaves beta.pem to its owner, so the child meets one file it may not open.
    ASSERT_TRUE(writeCertFile(dir / "beta.pem", beta.get(), 0600));
    // The child must be able to list and enter the directory. Otherwise the load would fail there
    // and never reach beta.pem.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    std::string path = dir.path();
    EXPECT_EQ(inChild(loadAsNobody, &path), 0);
}

TEST_F(AuthorizedKeysTest, ACertificateOutsideItsDatesProvesNoMachine) {
    TestKey oldKey = newTestKey(), newKey = newTestKey();
    // The two numbers are the start and end of validity relative to now: this one ended an hour
    // ago, and the next begins in an hour.
    TestCert expired = newTestCert(oldKey.get(), "old", -7200, -3600);
    TestCert notYet = newTestCert(newKey.get(), "early", 3600, 7200);
    ASSERT_TRUE(expired && notYet);
    ASSERT_TRUE(writeCertFile(dir / "old.pem", expired.get()));
    ASSERT_TRUE(writeCertFile(dir / "early.pem", notYet.get()));
    ASSERT_TRUE(writeCertFile(dir / "alpha.pem", alpha.get()));
    AuthorizedKeys keys;
    std::string why;
    // Such a file does not stop the others from loading...
    ASSERT_EQ(load(keys, dir.path(), why), 0) << why;
    // The count includes the two certificates outside their dates: they are loaded, and refused
    // only when asked about.
    EXPECT_EQ(keys.size(), 3u);
    // ...but neither the handshake nor a credential check accepts it.
    EXPECT_EQ(keys.machineOf(expired.get()), "");
    // A date still to come is refused just as a past one is.
    EXPECT_EQ(keys.machineOf(notYet.get()), "");
    EXPECT_EQ(keys.publicKeyOf("old"), nullptr);
    EXPECT_EQ(keys.publicKeyOf("early"), nullptr);
    EXPECT_EQ(keys.machineOf(alpha.get()), "alpha");
}

// A name that cannot be taken whole gives an empty result, never a shortened one. 255 bytes pass
// and 256 do not, and "alpha" followed by a NUL does not pass as "alpha".
TEST(CertificateName, IsTheWholeCommonNameOrNothing) {
    TestKey key = newTestKey();
    struct Case {
        // A std::string, since one case carries a NUL that a plain C string would lose.
        std::string name;
        // Tells a certificate with no common name at all from one whose common name is empty. Both
        // give an empty result.
        bool noName;
        std::string expected;
    };
    const Case cases[] = {
        {"alpha.cluster.example", false, "alpha.cluster.example"},
        {std::string(255, 'a'), false, std::string(255, 'a')},
        {std::string(256, 'a'), false, ""},
        {std::string("alpha\0", 6), false, ""},
        {"", false, ""},
        {"", true, ""},
    };
    for (const Case &c : cases) {
        // The length identifies a case better than the name, which may be hundreds of equal
        // letters or hold a NUL.
        SCOPED_TRACE(c.name.size());
        TestCert cert = newTestCert(key.get(), c.name, -300, 86400, c.noName);
        ASSERT_TRUE(cert);
        EXPECT_EQ(std::string(certificateName(cert.get()).c_str()), c.expected);
    }
    EXPECT_EQ(certificateName(nullptr), "");
}
}  // namespace
