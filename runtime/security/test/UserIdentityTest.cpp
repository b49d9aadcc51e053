// The proved user of a request: the name check, the administrator check
// against TARV_ADMIN, and the job credential built from the identity.
#include "runtime/security/UserIdentity.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "SecurityTestUsers.h"
#include "TestIdentity.h"
#include "runtime/config/ConfigValue.h"

namespace {

using Source = PeerIdentity::Source;

// Runs the text through the configuration parser under the TARV_ADMIN keyword, so the tests use
// the list the setting really yields. "tarv, ops" and "tarv root" both give two names, with a
// comma or just a space between them.
std::vector<string> tarvAdmin(const char *text) {
    ConfigValue v;
    string why;
    EXPECT_TRUE(parseValue(Keywords::def(Kw::TARV_ADMIN), text, v, why)) << why.c_str();
    return v.list();
}

TEST(UserIdentity, RootIsAnAdministratorOnlyWhereTarvAdminNamesIt) {
    struct Case {
        const char *tarvAdmin;
        PeerIdentity who;
        bool administrator;
    };
    // Uid 0 alone grants nothing: root is refused under "tarv, ops" and under an empty list. Names
    // are compared whole and by case, so neither "Tarv" nor "tar" matches "tarv", and "Root" in
    // the list does not admit root.
    const Case cases[] = {
        {"tarv, ops", testIdentity(Source::LocalProcess, "root", 0), false},
        {"", testIdentity(Source::LocalProcess, "root", 0), false},
        {"tarv root", testIdentity(Source::LocalProcess, "root", 0), true},
        {"tarv root", testIdentity(Source::SignedUser, "root", 0), true},
        {"tarv, ops", testIdentity(Source::LocalProcess, "ops", 1001), true},
        {"tarv, ops", testIdentity(Source::SignedUser, "tarv", 1000), true},
        {"tarv, ops", testIdentity(Source::LocalProcess, "bob", 1002), false},
        {"tarv, ops", testIdentity(Source::LocalProcess, "Tarv", 1000), false},
        {"tarv, ops", testIdentity(Source::LocalProcess, "tar", 1000), false},
        {"Root", testIdentity(Source::LocalProcess, "root", 0), false},
        // Only a proved user counts, whatever name an identity carries.
        {"tarv root", testIdentity(Source::Machine, "root", 0), false},
        {"tarv root", testIdentity(Source::None, "root", 0), false},
        {"tarv root", testIdentity(Source::LocalProcess, "", 0), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.tarvAdmin << " / " << c.who.userName.c_str() << " / "
                                        << static_cast<int>(c.who.source));
        EXPECT_EQ(UserIdentity::isAdministrator(c.who, tarvAdmin(c.tarvAdmin)), c.administrator);
    }
}

TEST(UserIdentity, ARequestsUserNameMustBeTheProvedUser) {
    struct Case {
        PeerIdentity who;
        const char *name;
        bool matches;
        const char *reason;
    };
    // The proved name and the claimed one must be equal byte for byte, so "Alice" and "alic" both
    // fail for alice. The refusals differ in wording, which shows whether the claim was empty, the
    // identity unproved or the two names different.
    const Case cases[] = {
        {testIdentity(Source::LocalProcess, "alice", 1000), "alice", true, ""},
        {testIdentity(Source::SignedUser, "alice", 1000), "alice", true, ""},
        {testIdentity(Source::LocalProcess, "alice", 1000), "root", false,
         "comes from alice on alpha"},
        {testIdentity(Source::LocalProcess, "alice", 1000), "Alice", false, "comes from alice"},
        {testIdentity(Source::LocalProcess, "alice", 1000), "alic", false, "comes from alice"},
        {testIdentity(Source::LocalProcess, "alice", 1000), "", false, "names no user"},
        {testIdentity(Source::Machine, "alice", 0), "alice", false, "not proved"},
        {testIdentity(Source::None, "alice", 0), "alice", false, "not proved"},
        {testIdentity(Source::LocalProcess, "", 1000), "alice", false, "not proved"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        string why;
        EXPECT_EQ(UserIdentity::userMatches(c.who, c.name, &why), c.matches);
        // Rows that match carry an empty reason, which is found in any text, so only refusals are
        // held to their wording.
        EXPECT_NE(std::string(why.c_str()).find(c.reason), std::string::npos) << why.c_str();
    }
    // The thread's current identity is the one the check uses.
    PeerIdentity alice = testIdentity(Source::LocalProcess, "alice", 1000);
    // No identity is in force on this thread yet, so the form without an explicit identity has
    // nothing to compare with and must refuse.
    EXPECT_FALSE(UserIdentity::userMatches("alice"));
    {
        // The scope is given a pointer to alice, so alice is declared outside the block and
        // outlives it.
        PeerIdentityScope scope(&alice);
        EXPECT_TRUE(UserIdentity::userMatches("alice"));
        EXPECT_FALSE(UserIdentity::userMatches("root"));
    }
    // Leaving the block must take the identity away again. If it stayed, the next request handled
    // on this thread could pass as alice.
    EXPECT_FALSE(UserIdentity::userMatches("alice"));
}

TEST(UserIdentity, AJobsCredentialIsTheProvedUsersFromThisMachinesDatabase) {
    TestUsers &users = TestUsers::get();
    if (!users.made) GTEST_SKIP() << users.why;
    passwd *pw = getpwnam(users.first.c_str());
    ASSERT_NE(pw, nullptr);
    // getpwnam answers a pointer to static storage that a later call may overwrite, so the uid is
    // copied out before the code under test looks up users itself.
    const uid_t uid = pw->pw_uid;
    const char *first = users.first.c_str();
    struct Case {
        const char *what;
        PeerIdentity who;
        bool built;
        const char *reason;
    };
    // For a local process both name and uid must agree with this machine's database, so uid + 1 is
    // refused. For a signed user the uid belongs to the other machine, so uid + 17 is accepted and
    // the name alone is looked up.
    const Case cases[] = {
        {"a local user", testIdentity(Source::LocalProcess, first, uid), true, ""},
        {"root on this machine", testIdentity(Source::LocalProcess, "root", 0), true, ""},
        // Another machine's user ids need not be ours: the name decides.
        {"a signed user", testIdentity(Source::SignedUser, first, uid + 17), true, ""},
        {"a local name with another uid", testIdentity(Source::LocalProcess, first, uid + 1), false,
         "differs from the proved one"},
        {"root's name from another uid", testIdentity(Source::LocalProcess, "root", uid), false,
         "differs from the proved one"},
        {"a user unknown here", testIdentity(Source::SignedUser, "tvx-nobody-here", 5000), false,
         "not known on this machine"},
        {"a machine", testIdentity(Source::Machine, first, uid), false, "no user was proved"},
        {"nothing proved", testIdentity(Source::None, first, uid), false, "no user was proved"},
        {"a user without a name", testIdentity(Source::LocalProcess, "", uid), false,
         "no user was proved"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new credential for each row, so that what a refusal leaves behind cannot come from an
        // earlier success.
        Credential credential;
        string why;
        int rc = UserIdentity::credentialFromIdentity(c.who, credential, why);
        EXPECT_EQ(rc, c.built ? 0 : -1);
        EXPECT_EQ(credential.resolved(), c.built);
        if (c.built) {
            EXPECT_EQ(credential.userName(), c.who.userName);
            // Looked up again after the call, because the earlier entry may have been overwritten.
            // For the signed user this shows that the credential holds the local uid and not the
            // uid + 17 that the identity carries.
            passwd *entry = getpwnam(c.who.userName.c_str());
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(credential.uid(), entry->pw_uid);
            EXPECT_EQ(credential.gid(), entry->pw_gid);
        } else {
            EXPECT_NE(std::string(why.c_str()).find(c.reason), std::string::npos) << why.c_str();
            // A refusal must leave the uid at its unset value. A half-filled credential could
            // otherwise be used by a caller that missed the -1.
            EXPECT_EQ(credential.uid(), static_cast<uid_t>(-1));
        }
    }
}
}  // namespace
