// The stream forms of the records of the model: reservations, fair-share
// data, cluster information and machine resources, each read back in both
// forms and refused when cut short.
#include <gtest/gtest.h>

#include <climits>

#include <string>
#include <vector>

#include "runtime/model/ClusterInfo.h"
#include "runtime/model/FairShareData.h"
#include "runtime/model/Reservation.h"
#include "runtime/model/ZqResource.h"
#include "runtime/model/test/ModelTestSupport.h"

namespace {

// Reads obj back in both forms into objects of its class, checks each with
// expect and checks that every cut of both forms fails.
template <class T, class Check>
void expectBothForms(T &obj, Check expect) {
    // A failed reading gives null and the cast keeps it null, so the one assertion below covers
    // both a failed reading and an object of the wrong class. The copy points into the held
    // object, so the holder must outlive the checks.
    ElementHolder tagged(model_test::taggedRoundTrip(obj));
    auto *copy = dynamic_cast<T *>(tagged.get());
    ASSERT_NE(copy, nullptr);
    {
        // Both forms go through the same checks, so the trace tells which one failed; the braces
        // end it before the next form.
        SCOPED_TRACE("tagged");
        expect(*copy);
    }
    // The caller supplies the object for this form, so T needs a default constructor, and whatever
    // the checks find in it beyond the defaults came from the record.
    T untagged;
    // Stops here on a failed reading, so that the checks do not report on a partly filled object.
    ASSERT_TRUE(model_test::untaggedRoundTrip(obj, untagged));
    {
        SCOPED_TRACE("untagged");
        expect(untagged);
    }
    // Cost grows with the record's length: a record of 24 bytes, 4 of mark and 20 of body, is
    // tried in 24 cut and 20 reframed forms, for each of the two stream forms.
    model_test::expectTruncationsFail(obj);
}

TEST(RecordsRoutingTest, Reservation) {
    Reservation r("h.r.7");
    r.owner = "ann";
    r.group = "physics";
    r.startTime = 1700000000;
    r.duration = 3600;
    r.state = 2;
    r.mode = 5;
    r.machines = {"m1", "m2"};
    r.users = {"ann", "bob"};
    r.groups = {"physics"};
    r.boundSteps = {"h.1.0"};
    r.creationTime = 1690000000;
    // Start plus duration, 1700000000 + 3600, but set on its own and expected back as a value of
    // its own.
    r.setActualReservationEndTime(1700003600);
    expectBothForms(r, [](Reservation &c) {
        EXPECT_TRUE(c.id() == "h.r.7");
        EXPECT_TRUE(c.owner == "ann" && c.group == "physics");
        EXPECT_EQ(c.startTime, 1700000000);
        EXPECT_EQ(c.duration, 3600);
        EXPECT_EQ(c.state, 2);
        EXPECT_EQ(c.mode, 5);
        // Comparing whole vectors checks the number and the order of the entries too.
        EXPECT_EQ(c.machines, (std::vector<string>{"m1", "m2"}));
        EXPECT_EQ(c.users, (std::vector<string>{"ann", "bob"}));
        EXPECT_EQ(c.groups, std::vector<string>{"physics"});
        EXPECT_EQ(c.boundSteps, std::vector<string>{"h.1.0"});
        EXPECT_EQ(c.creationTime, 1690000000);
        EXPECT_EQ(c.actualReservationEndTime(), 1700003600);
    });
}

TEST(RecordsRoutingTest, FairShareData) {
    // The name and kind given to the constructor must travel in the record, since the untagged
    // copy starts from a default object.
    FairShareData d("physics", FairShareData::GROUP);
    d.cpuUsage = 1234.5;
    d.bgUsage = 0.25;
    d.timeStamp = 1700000000;
    expectBothForms(d, [](FairShareData &c) {
        EXPECT_TRUE(c.name == "physics");
        EXPECT_EQ(c.kind, FairShareData::GROUP);
        // Exact comparison is sound because 1234.5 and 0.25 are sums of powers of two, so a binary
        // floating-point value holds them without rounding.
        EXPECT_EQ(c.cpuUsage, 1234.5);
        EXPECT_EQ(c.bgUsage, 0.25);
        EXPECT_EQ(c.timeStamp, 1700000000);
    });
}

TEST(RecordsRoutingTest, ClusterInfo) {
    ClusterInfo info;
    info.schedulingCluster = "east";
    info.submittingCluster = "west";
    info.sendingCluster = "west";
    info.targetCluster = "north";
    info.outboundScheddHost = "out.h";
    info.originalScheddHost = "orig.h";
    info.submittingUser = "ann";
    info.metricRequest = 1;
    info.moved = 2;
    info.requestedClusters.insert(string("east"));
    info.requestedClusters.insert(string("north"));
    info.outboundSchedds.insert(string("out.h"));
    info.appendScheddHistory("s1");
    info.moreClusters.insert(string("south"));
    expectBothForms(info, [](ClusterInfo &c) {
        EXPECT_TRUE(c.schedulingCluster == "east" && c.submittingCluster == "west");
        EXPECT_TRUE(c.sendingCluster == "west" && c.targetCluster == "north");
        // These two names are never set above, so empty strings must survive the trip without
        // shifting the fields around them.
        EXPECT_TRUE(c.fifthName.empty() && c.sixthName.empty());
        EXPECT_TRUE(c.outboundScheddHost == "out.h" && c.originalScheddHost == "orig.h");
        EXPECT_TRUE(c.submittingUser == "ann");
        EXPECT_EQ(c.metricRequest, 1);
        EXPECT_EQ(c.moved, 2);
        // The size is asserted before indexing, so a short list ends the checks and is not read
        // past its end. The ASSERT leaves only this lambda; the helper then goes on to the other
        // form.
        ASSERT_EQ(c.requestedClusters.size(), 2);
        EXPECT_TRUE(c.requestedClusters[1] == "north");
        ASSERT_EQ(c.outboundSchedds.size(), 1);
        ASSERT_EQ(c.scheddHistory.size(), 1);
        EXPECT_TRUE(c.scheddHistory[0] == "s1");
        ASSERT_EQ(c.moreClusters.size(), 1);
    });
}

TEST(RecordsRoutingTest, MachineResource) {
    ZqResource r("ConsumableMemory", 4096);
    // Differs from the 4096 given to the constructor, so a copy that mixed up the initial and
    // current amounts would be noticed.
    r.current = 1024;
    r.flags = ZqResource::CHANGED;
    expectBothForms(r, [](ZqResource &c) {
        EXPECT_TRUE(c.name == "ConsumableMemory");
        EXPECT_EQ(c.initial, 4096);
        EXPECT_EQ(c.current, 1024);
        EXPECT_EQ(c.flags, ZqResource::CHANGED);
    });
}

// Calls insert directly, without a stream: 0 means the value was refused and 1 that it was
// accepted, which includes being dropped under an unknown code.
TEST(RecordsRoutingTest, ValuesOfTheWrongKindAreRefused) {
    Reservation r;
    // A single text offered for a list; the next lines offer a text for a time and a number for a
    // name.
    EXPECT_EQ(r.insert(ZQ_ReservationMachines, Element::allocate_string("m1")), 0);
    EXPECT_EQ(r.insert(ZQ_ReservationStartTime, Element::allocate_string("noon")), 0);
    FairShareData d;
    EXPECT_EQ(d.insert(ZQ_FairShareName, Element::allocate_int(3)), 0);
    ClusterInfo info;
    // The kind of the elements counts too: an array that holds an integer is refused here, while
    // one code higher is unknown and a plain integer passes.
    EXPECT_EQ(info.insert(ZQ_Specification(ZQ_ClusterInfoLast),
                          Element::allocate_array({Element::allocate_int(1)})),
              0);
    // Unknown codes are read and dropped.
    EXPECT_EQ(info.insert(ZQ_Specification(ZQ_ClusterInfoLast + 1), Element::allocate_int(1)), 1);
    // So are codes far below the class's, which a peer may send as well.
    for (int far : {INT_MIN, INT_MIN + 1, -2}) {
        // The extremes matter where a code is turned into an offset by subtraction: INT_MIN minus
        // any positive number overflows an int, which is undefined in C++.
        EXPECT_EQ(info.insert(ZQ_Specification(far), Element::allocate_int(1)), 1) << far;
        ElementHolder fetched(info.fetch(ZQ_Specification(far)));
        // Fetching such a code must give null, in step with insert having stored nothing under it.
        EXPECT_EQ(fetched.get(), nullptr) << far;
    }
}

}  // namespace
