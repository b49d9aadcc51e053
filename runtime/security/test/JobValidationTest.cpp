// The validation of a submitted job against the proved user, and the
// delegated-credential exchange that this system cannot take.
#include "runtime/security/JobValidation.h"

#include <gtest/gtest.h>
#include <pwd.h>

#include <memory>
#include <vector>

#include "TestIdentity.h"
#include "runtime/model/Job.h"
#include "runtime/net/PeerIdentity.h"
#include "runtime/stream/ZqStream.h"

namespace {

using Source = PeerIdentity::Source;

// A job whose owner credential claims name.
Job *jobClaiming(const char *name) {
    Job *job = Job::createNew("test");
    job->setScheddHost(string("alpha"));
    job->setNumber(7);
    auto *claim = new Credential;
    EXPECT_EQ(claim->getCredentials(string(name)), 0) << name;
    job->credential(*claim);
    return job;
}

// Each case puts one proved peer in place for a single deCryption call. On success the job must
// hold a different credential object, so the ids come from the proof and not from what the job
// claimed.
TEST(JobValidation, OnlyTheProvedUsersOwnJobPassesAndItsCredentialIsRebuilt) {
    passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // In the root case proof and owner agree, so being root is the ground for refusal. In the 4242
    // case the names agree but the uid is not the one the password database gives for nobody, so a
    // matching name is not enough.
    struct Case {
        const char *what;
        PeerIdentity who;
        const char *owner;
        int result;
    } cases[] = {
        {"the proved user's own job", testIdentity(Source::LocalProcess, "nobody", nobody->pw_uid),
         "nobody", 0},
        {"another user's job", testIdentity(Source::LocalProcess, "nobody", nobody->pw_uid), "root",
         -1},
        {"no proved user", PeerIdentity(), "nobody", -1},
        {"a proved machine, no user", testIdentity(Source::Machine, "", 0), "nobody", -1},
        {"root without ALLOW_ROOT_JOBS", testIdentity(Source::LocalProcess, "root", 0), "root", -1},
        {"a user id that is not the name's", testIdentity(Source::LocalProcess, "nobody", 4242),
         "nobody", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Job *job = jobClaiming(c.owner);
        Credential *claimed = job->credential();
        PeerIdentityScope scope(&c.who);
        EXPECT_EQ(deCryption(job), c.result);
        if (c.result == 0) {
            ASSERT_NE(job->credential(), claimed) << "a credential of the proof's own";
            EXPECT_TRUE(job->credential()->resolved());
            EXPECT_EQ(job->credential()->uid(), nobody->pw_uid);
        } else {
            EXPECT_EQ(job->credential(), claimed) << "a refused job keeps what it claimed";
        }
        // Pairs with the createNew("test") in jobClaiming, under the same label.
        job->rel_ref("test");
    }
}

// One record [int n][n bytes] as a client would send it; n may lie.
std::vector<char> exportedCreds(int announced, size_t bytes) {
    // The length and the data are written independently: exportedCreds(64, 16) announces 64 bytes
    // and carries 16. The finished buffer is returned so that a second stream can read it as
    // received input.
    std::unique_ptr<NetRecordStream> s = NetRecordStream::overMemory();
    s->encode();
    std::vector<char> data(bytes, 'c');
    EXPECT_TRUE(s->route(announced));
    if (!data.empty()) {
        EXPECT_TRUE(xdr_opaque(s->xdrs(), data.data(), static_cast<u_int>(bytes)));
    }
    EXPECT_TRUE(s->endofrecord(1));
    return s->buffer();
}

TEST(JobValidation, DelegatedCredentialsAreNeverTaken) {
    // Success means that a length of zero was read. Sixteen well-formed bytes are refused just
    // like a false length, and an empty record fails because it lacks even the length.
    struct Case {
        const char *what;
        std::vector<char> record;
        bool accepted;
    } cases[] = {
        {"none offered", exportedCreds(0, 0), true},
        {"some offered", exportedCreds(16, 16), false},
        {"more announced than sent", exportedCreds(64, 16), false},
        {"over the bound", exportedCreds(Credential::kMaxExportedCreds + 1, 0), false},
        {"a negative length", exportedCreds(-4, 0), false},
        {"no record at all", {}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<NetRecordStream> s = NetRecordStream::overMemory(c.record);
        Credential credential;
        const int rc = credential.receiveExportedCreds(*s);
        EXPECT_EQ(rc == 0, c.accepted) << rc;
        EXPECT_LE(rc, 0) << "nothing is ever taken";
    }
}

}  // namespace
