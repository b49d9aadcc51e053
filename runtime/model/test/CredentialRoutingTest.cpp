// The owner's credential on the wire: both forms carry the identity as a
// claim that switches nothing until it is resolved here, hostile ids and
// group lists fail the read, and a job holds its credentials by reference.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/model/Job.h"
#include "runtime/model/test/ModelTestSupport.h"

using model_test::decodeRecord;
using model_test::encodeRecord;

namespace {

// Sets the identity through insert, one tagged value at a time, and the flags through their
// setter. expectClaim compares against these same constants, so the two functions must be changed
// together.
void fill(Credential &c, int64_t uid) {
    c.insert(ZQ_CredentialUserName, Element::allocate_string("ann"));
    c.insert(ZQ_CredentialUid, Element::allocate_int64(uid));
    c.insert(ZQ_CredentialGid, Element::allocate_int64(100));
    c.insert(ZQ_CredentialGroups,
             Element::allocate_array({Element::allocate_int64(100), Element::allocate_int64(7)}));
    c.insert(ZQ_CredentialHomeDir, Element::allocate_string("/home/ann"));
    c.setFlags(5);
}

// Checks for the values of fill and that the credential is still unresolved. The uid is the one
// value that varies between callers.
void expectClaim(const Credential &c, uid_t uid) {
    EXPECT_TRUE(c.userName() == "ann");
    EXPECT_EQ(c.uid(), uid);
    EXPECT_EQ(c.gid(), 100u);
    EXPECT_EQ(c.groups(), (std::vector<gid_t>{100, 7}));
    EXPECT_TRUE(c.homeDir() == "/home/ann");
    EXPECT_EQ(c.flags(), 5);
    EXPECT_FALSE(c.resolved());
}

TEST(CredentialRoutingTest, BothFormsCarryTheIdentityAsAClaim) {
    Credential source;
    // Starting from a resolved credential shows that inserting values takes the resolved state
    // away again. A source that was never resolved would pass the later checks without proving
    // that.
    ASSERT_EQ(source.getCredentials("root"), 0);
    ASSERT_TRUE(source.resolved());
    fill(source, 1001);
    EXPECT_FALSE(source.resolved()) << "values from a peer make a claim";

    ElementHolder tagged(model_test::taggedRoundTrip(source));
    auto *copy = dynamic_cast<Credential *>(tagged.get());
    ASSERT_NE(copy, nullptr);
    expectClaim(*copy, 1001);

    Credential untagged;
    ASSERT_TRUE(model_test::untaggedRoundTrip(source, untagged));
    expectClaim(untagged, 1001);
    model_test::expectTruncationsFail(source);
}

TEST(CredentialRoutingTest, AClaimSwitchesNothingUntilResolvedHere) {
    // The claim names uid 0, the case where acting on an unresolved identity would matter most.
    Credential claim;
    fill(claim, 0);
    EXPECT_TRUE(claim.isPrivileged()) << "a claimed root is refused before it is resolved";
    // Refused before any identity call is made, so the test process keeps
    // its identity.
    EXPECT_NE(claim.setUserEuid(), 0);
    EXPECT_NE(claim.setGroups(), 0);
    // All three switching calls report failure with a nonzero result, and the last one leaves its
    // reason in errorMsg.
    EXPECT_NE(claim.setProcessCredentials(0), 0);
    EXPECT_NE(std::string(claim.errorMsg().c_str()).find("not resolved"), std::string::npos);
    // Resolving takes this machine's ids for the name.
    Credential rootClaim;
    rootClaim.insert(ZQ_CredentialUserName, Element::allocate_string("root"));
    rootClaim.insert(ZQ_CredentialUid, Element::allocate_int64(4242));
    ASSERT_EQ(rootClaim.getCredentials(rootClaim.userName()), 0);
    EXPECT_TRUE(rootClaim.resolved());
    // The claimed 4242 has been replaced by 0, the id this machine has for the name root.
    EXPECT_EQ(rootClaim.uid(), 0u);
}

TEST(CredentialRoutingTest, HostileIdsAndGroupListsFail) {
    // The value is made by a function so that each element is created only when its case runs. The
    // bound on the uid matters because 1 << 32 cut down to 32 bits would be 0, which is root's id.
    struct Case {
        const char *name;
        ZQ_Specification spec;
        Element *(*value)();
    } cases[] = {
        {"negative uid", ZQ_CredentialUid, [] { return Element::allocate_int64(-2); }},
        {"uid beyond 32 bits", ZQ_CredentialUid,
         [] { return Element::allocate_int64(int64_t{1} << 32); }},
        {"gid as text", ZQ_CredentialGid, [] { return Element::allocate_string("100"); }},
        {"groups not a list", ZQ_CredentialGroups, [] { return Element::allocate_int64(1); }},
        {"a negative group", ZQ_CredentialGroups,
         [] { return Element::allocate_array({Element::allocate_int64(-5)}); }},
        {"a group as text", ZQ_CredentialGroups,
         [] { return Element::allocate_array({Element::allocate_string("users")}); }},
    };
    for (const Case &c : cases) {
        Credential target;
        // insert answers 0 when it refuses a value; the name of the case goes into the failure
        // text.
        EXPECT_EQ(target.insert(c.spec, c.value()), 0) << c.name;
    }
    // The untagged form: a group count beyond the bound, then a negative one.
    for (int count : {Credential::kMaxGroups + 1, -1}) {
        // The record is written by hand because a Credential would not hold such a count. The
        // fields follow the order of the untagged form: name, uid, gid, then the number of groups.
        // They sit in variables because route takes its argument by reference, the same call
        // serving reads as well.
        std::vector<char> bytes = encodeRecord([&](ZqStream &s) {
            string name("ann");
            int64_t uid = 1001, gid = 100;
            return s.route(name) && s.route(uid) && s.route(gid) && s.route(count);
        });
        Credential target;
        EXPECT_FALSE(decodeRecord(bytes, [&](ZqStream &s) { return target.routeFastPath(s); }))
            << count;
    }
    // No id at all travels as -1 and reads back as none.
    Credential unknown;
    Credential copy;
    ASSERT_TRUE(model_test::untaggedRoundTrip(unknown, copy));
    EXPECT_EQ(copy.uid(), static_cast<uid_t>(-1));
    EXPECT_FALSE(copy.isPrivileged());
}

// The reference count belongs to the object and not to the identity. If assignment copied it, held
// would take over the count of source, which nobody holds, and the release at the end would no
// longer balance the holder's reference.
TEST(CredentialRoutingTest, AssignmentTakesTheIdentityButNotTheReferences) {
    auto *held = new Credential;
    held->get_ref("holder");
    Credential source;
    fill(source, 1001);
    *held = source;
    expectClaim(*held, 1001);
    EXPECT_EQ(held->refCount(), 1);
    *held = Credential();
    // Assigning an empty credential clears the name and the id, yet the holder's reference is
    // still there: the release below brings the count to 0 and deletes the object.
    EXPECT_TRUE(held->userName().empty());
    EXPECT_EQ(held->uid(), static_cast<uid_t>(-1));
    EXPECT_EQ(held->rel_ref("holder"), 0);
}

// Reports its own destruction through a flag owned by the test, so the flag must outlive the
// object. It lets a test see a deletion without touching freed memory.
class CountedCredential : public Credential {
  public:
    explicit CountedCredential(bool *gone) : gone_(gone) {}
    ~CountedCredential() override { *gone_ = true; }

  private:
    bool *gone_;
};

TEST(JobCredentialTest, TheJobTakesTheNewOneAndReleasesTheOld) {
    bool firstGone = false, secondGone = false;
    auto *first = new CountedCredential(&firstGone);
    auto *second = new CountedCredential(&secondGone);
    {
        Job job;
        job.credential(*first);
        EXPECT_EQ(first->refCount(), 1);
        // Setting the same credential must not release it before taking it again: the job holds
        // the only reference, so that order would delete the object being set.
        job.credential(*first);  // the same one again stays
        EXPECT_EQ(first->refCount(), 1);
        EXPECT_FALSE(firstGone);
        // The test's own reference keeps second alive after the job is gone, so its count can
        // still be read then.
        second->get_ref("holder");
        job.credential(*second);
        EXPECT_TRUE(firstGone) << "the job held the only reference";
        EXPECT_EQ(second->refCount(), 2);
        EXPECT_EQ(job.credential(), second);
        job.submittingCredential(*second);
        // Each slot of the job counts separately even when both hold the same object: one
        // reference for the test and two for the job make 3. Destroying the job takes both of its
        // references back, which leaves 1.
        EXPECT_EQ(second->refCount(), 3);
    }
    EXPECT_FALSE(secondGone);
    EXPECT_EQ(second->refCount(), 1);
    second->rel_ref("holder");
    EXPECT_TRUE(secondGone);
}

// A job read back holds one credential where its two are equal (most jobs:
// the submitting credential is the owner's); a read into a job that holds
// one for both leaves each slot with what was sent for it.
TEST(JobCredentialTest, EqualCredentialsReadBackAsOneObjectAndDifferentOnesApart) {
    // Makes two separate credential objects even when the uids are equal. If the job read back has
    // one object in both slots, the sharing must therefore come from the read.
    auto jobWith = [](int64_t ownerUid, int64_t submittingUid) {
        auto job = std::make_unique<Job>();
        auto *owner = new Credential;
        fill(*owner, ownerUid);
        job->credential(*owner);
        auto *submitting = new Credential;
        fill(*submitting, submittingUid);
        job->submittingCredential(*submitting);
        return job;
    };
    auto equal = jobWith(1001, 1001);
    auto different = jobWith(1001, 1002);

    ElementHolder tagged(model_test::taggedRoundTrip(*equal));
    auto *read = dynamic_cast<Job *>(tagged.get());
    ASSERT_NE(read, nullptr);
    ASSERT_NE(read->credential(), nullptr);
    // This compares pointers, not contents: both slots must hold the very same object.
    EXPECT_EQ(read->credential(), read->submittingCredential());
    expectClaim(*read->credential(), 1001);

    Job untagged;
    ASSERT_TRUE(model_test::untaggedRoundTrip(*equal, untagged));
    ASSERT_NE(untagged.credential(), nullptr);
    EXPECT_EQ(untagged.credential(), untagged.submittingCredential());

    for (bool taggedForm : {true, false}) {
        SCOPED_TRACE(taggedForm ? "tagged" : "untagged");
        // Into the job that shares one credential, in place.
        Job into;
        // Reading the equal job first puts one shared object into both slots, the starting state
        // that the second read has to break up.
        ASSERT_TRUE(model_test::untaggedRoundTrip(*equal, into));
        ASSERT_EQ(into.credential(), into.submittingCredential());
        std::vector<char> bytes = model_test::encodeRecord([&](ZqStream &s) {
            return taggedForm ? different->route(s) : different->routeFastPath(s);
        });
        // A non-null target makes route_decode read into this job instead of allocating a new one.
        Element *target = &into;
        ASSERT_TRUE(model_test::decodeRecord(bytes, [&](ZqStream &s) {
            return taggedForm ? Element::route_decode(s, target) : into.routeFastPath(s);
        }));
        // Had the read written through the shared object, the submitting uid 1002 would have
        // overwritten the owner's 1001. The slots must be separate objects, each with its own uid.
        ASSERT_NE(into.credential(), into.submittingCredential());
        expectClaim(*into.credential(), 1001);
        expectClaim(*into.submittingCredential(), 1002);
    }
}

TEST(JobCredentialTest, TheOwnersNameComesFromTheCredential) {
    Job job;
    // Without a credential the name is empty; the job does not need one to answer.
    EXPECT_TRUE(job.userName().empty());
    auto *c = new Credential;
    fill(*c, 1001);
    job.credential(*c);
    EXPECT_TRUE(job.userName() == "ann");
}

}  // namespace
