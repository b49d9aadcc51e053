/*
 * Checks default values, factory creation and stream round trips of the model records, then the
 * behaviour of reservations, job keys and hierarchical payloads. Records are built on the stack or
 * made by Context::allocate_context from a numeric type code, and the made ones are given back
 * with deallocate. Stream checks encode a record into bytes and decode them into another object,
 * in the tagged form through Element::route_decode or in the untagged form through routeFastPath.
 * The start order's factory hook is static state shared by the whole program, so the test that
 * sets it also puts it back to null.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "runtime/model/ClusterInfo.h"
#include "runtime/model/CmdParms.h"
#include "runtime/model/HierarchicalData.h"
#include "runtime/net/HierarchicalCommunique.h"
#include "runtime/model/JobKeys.h"
#include "runtime/model/Reservation.h"
#include "runtime/model/ReturnData.h"
#include "runtime/model/RmEvent.h"
#include "runtime/model/SchedulerRegistration.h"
#include "runtime/model/test/ModelTestSupport.h"

using model_test::CapturedLog;
using model_test::decodeRecord;
using model_test::encodeRecord;

namespace {

TEST(ReturnDataTest, NewRecordValues) {
    // The clock is read on both sides of the constructor, so the record's own timestamp must fall
    // between the two readings, even when a second ticks over.
    time_t before = time(nullptr);
    ReturnData data(0);
    time_t after = time(nullptr);
    EXPECT_EQ(data.rc, 0);
    EXPECT_TRUE(data.desthostname.empty());
    EXPECT_TRUE(data.secondText.empty());
    EXPECT_EQ(data.socketport, -1);
    EXPECT_EQ(data.cmd, -1);
    EXPECT_EQ(data.dataType, 0);
    EXPECT_EQ(data.flags, 0);
    EXPECT_GE(data.timestamp, before);
    EXPECT_LE(data.timestamp, after);
    EXPECT_TRUE(data.messageText().empty());
    // Each call appends to the text and adds no separator: "one " and "two" give "one two", with
    // the blank coming from the first piece.
    data.messages("one ");
    data.messages("two");
    EXPECT_TRUE(data.messageText() == "one two");
}

TEST(ReturnDataTest, ModifyReturnDataStartsWithRcOneAndEmptyLists) {
    ModifyReturnData data;
    // Unlike the plain record above, which keeps the rc it is given, this one begins at 1 without
    // an argument.
    EXPECT_EQ(data.rc, 1);
    EXPECT_EQ(data.socketport, -1);
    EXPECT_EQ(data.texts.size(), 0);
    EXPECT_EQ(data.numbers.size(), 0);
    EXPECT_EQ(data.moreTexts.size(), 0);
}

TEST(RecordsTest, RmEventAndClusterInfo) {
    RmEvent event(5);
    EXPECT_EQ(event.eventType, 5);
    EXPECT_TRUE(event.schedulerId.empty());

    ClusterInfo info;
    for (const string *text :
         {&info.schedulingCluster, &info.submittingCluster, &info.sendingCluster,
          &info.targetCluster, &info.fifthName, &info.sixthName, &info.outboundScheddHost,
          &info.originalScheddHost, &info.submittingUser})
        EXPECT_TRUE(text->empty());
    EXPECT_EQ(info.metricRequest, 0);
    EXPECT_EQ(info.moved, 0);
    info.appendScheddHistory("sched1");
    info.appendScheddHistory("sched2");
    ASSERT_EQ(info.scheddHistory.size(), 2);
    EXPECT_TRUE(info.scheddHistory[1] == "sched2");
    // Sizes are unsigned, so a sum of 0 means that all three lists are empty.
    EXPECT_EQ(
        info.requestedClusters.size() + info.outboundSchedds.size() + info.moreClusters.size(), 0);
}

TEST(RecordsTest, CommandParameterRecords) {
    RemoteCmdParms remote;
    for (const string *text : {&remote.originCluster, &remote.targetCluster, &remote.thirdText,
                               &remote.OrigHostName, &remote.fifthText, &remote.originInboundHost,
                               &remote.targetInboundHost, &remote.eighthText, &remote.targetHost})
        EXPECT_TRUE(text->empty());
    EXPECT_EQ(remote.SocketPort, -1);
    EXPECT_EQ(remote.queryKind, -1);

    // The parameters own their remote record (the sanitizer build sees a leak
    // otherwise).
    CkptParms order(2);
    // The constructor leaves the remote record to the caller, who hands it over through the owning
    // pointer.
    order.remote.reset(new RemoteCmdParms);
    EXPECT_EQ(order.sub_type(), 83);
    EXPECT_EQ(order.commandType, 2);
    EXPECT_EQ(order.requesterPort, -1);
    EXPECT_EQ(order.kind, 1);
    EXPECT_EQ(order.waitFlag, 1);
    EXPECT_EQ(order.secondPermission, 0);

    CkptUpdateData update;
    update.remote.reset(new RemoteCmdParms);
    EXPECT_EQ(update.sub_type(), 84);
    EXPECT_EQ(update.event, 1);
    EXPECT_EQ(update.returnCode, 0);
    EXPECT_EQ(update.answer, 0);
}

TEST(SchedulerRegistrationTest, FactoryAndRoundTrip) {
    // The factory returns the base type, so the cast is what proves that code 186 makes a
    // registration.
    Context *made = Context::allocate_context(186);
    auto *registration = dynamic_cast<SchedulerRegistration *>(made);
    ASSERT_NE(registration, nullptr);
    EXPECT_TRUE(registration->id.empty());
    EXPECT_TRUE(registration->hostname.empty());
    EXPECT_EQ(registration->port, 0);
    EXPECT_EQ(registration->registration_time, 0);
    EXPECT_EQ(registration->eventQueueEnabled, 1);
    made->deallocate();

    SchedulerRegistration original;
    original.id = "sched-a";
    original.hostname = "host-a";
    original.port = 9999;
    // 1 << 33 does not fit in 32 bits, so a time cut to an int on the stream would read back as 0
    // and fail.
    original.registration_time = 1LL << 33;
    original.eventQueueEnabled = 0;
    ElementHolder key(original.key());
    EXPECT_TRUE(original.matches(key.get()));

    // Starting from null makes route_decode supply the object itself from what the tagged form
    // says; the untagged form below needs an object of the right type beforehand.
    Element *decoded = nullptr;
    ASSERT_TRUE(decodeRecord(encodeRecord([&](ZqStream &s) { return original.route(s); }),
                             [&](ZqStream &s) { return Element::route_decode(s, decoded); }));
    SchedulerRegistration untagged;
    ASSERT_TRUE(decodeRecord(encodeRecord([&](ZqStream &s) { return original.routeFastPath(s); }),
                             [&](ZqStream &s) { return untagged.routeFastPath(s); }));
    // Both forms must give the same values, so one loop checks both copies. A decoded object of
    // another type turns into null here and stops the test.
    for (auto *copy : {dynamic_cast<SchedulerRegistration *>(decoded), &untagged}) {
        ASSERT_NE(copy, nullptr);
        EXPECT_TRUE(copy->id == "sched-a");
        EXPECT_TRUE(copy->hostname == "host-a");
        EXPECT_EQ(copy->port, 9999);
        EXPECT_EQ(copy->registration_time, 1LL << 33);
        EXPECT_EQ(copy->eventQueueEnabled, 0);
    }
    // Only the decoded copy was made by the factory; the untagged one is on the stack and must not
    // be deallocated.
    decoded->deallocate();
}

TEST(RecordsTest, JobKeysHoldTheWholeKeyRange) {
    JobKeys keys;
    EXPECT_TRUE(keys.keys().set(0));
    EXPECT_TRUE(keys.keys().set(65535));
    // Keys are 16-bit values: 65535 is the last one accepted and 65536 is refused through the
    // return value.
    EXPECT_FALSE(keys.keys().set(65536));
    keys.addDuplicate(17);
    keys.addDuplicate(18);
    EXPECT_EQ(keys.duplicates().count(), 2);
    // Duplicates keep the order in which they were added, so 17 is first.
    EXPECT_EQ(*keys.duplicates().firstLink()->elem, 17);
}

TEST(ReservationTest, ActualEndTimeUnderTheWriteLock) {
    Reservation reservation("h.r.3");
    // The capture has to exist before the call, or the lock lines would be missed.
    CapturedLog log(D::LOCKS);
    reservation.setActualReservationEndTime(1700001234);
    const std::string fn = "void Reservation::setActualReservationEndTime(time_t)";
    // The lines are compared in order and in full. The value goes from 1 to 0 once the lock is
    // held, and the release line still shows 0 because it is written before the lock is given up.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "RES: " + fn + ": Attempting to lock Reservation h.r.3 for write, value = 1\n",
                  "RES: " + fn + ": Got Reservation write lock, value = 0\n",
                  "RES: " + fn + ": Releasing lock on Reservation h.r.3 , value = 0\n",
              }));
    EXPECT_EQ(reservation.actualReservationEndTime(), 1700001234);
}

TEST(HierarchicalDataTest, DefaultDeliveryOnlyReleasesTheSemaphore) {
    JobStartOrder order(3);
    HierMasterPort port;
    EXPECT_EQ(order.flag, 3);
    EXPECT_EQ(order.sub_type(), 149);
    EXPECT_STREQ(order.type_name(), "JobStartOrder");
    EXPECT_EQ(port.sub_type(), 151);
    EXPECT_STREQ(port.type_name(), "HierMasterPort");

    // The casts give both pointers one type, which a braced list in a range loop needs.
    for (HierarchicalData *payload :
         {static_cast<HierarchicalData *>(&order), static_cast<HierarchicalData *>(&port)}) {
        // The count starts at 0, so a value of 1 after delivery shows exactly one release.
        Semaphore done(0, 0);
        int completion = 0;
        HierarchicalCommunique communique(2, 4, 1);
        payload->deliver(&done, completion, communique);
        EXPECT_EQ(done.value(), 1);
        done.p();  // returns at once: delivery released it
        // A null semaphore is accepted: a caller that does not wait can pass none.
        payload->deliver(nullptr, completion, communique);
    }
}

// Adds no behaviour; its distinct type lets the factory test tell a hooked allocation from a plain
// one. The static create has the signature the hook expects.
class DaemonStartOrder : public JobStartOrder {
  public:
    explicit DaemonStartOrder(int orderFlag) : JobStartOrder(orderFlag) {}
    static JobStartOrder *create(int orderFlag) { return new DaemonStartOrder(orderFlag); }
};

TEST(HierarchicalDataTest, FactoriesMakeTheDaemonsClasses) {
    // While the hook is set, code 149 is made through it. It is reset straight after the call,
    // before any check, so that later tests get the plain class again.
    JobStartOrder::_allocFcn = &DaemonStartOrder::create;
    Context *order = Context::allocate_context(149);
    JobStartOrder::_allocFcn = nullptr;
    EXPECT_NE(dynamic_cast<DaemonStartOrder *>(order), nullptr);
    order->deallocate();
    Context *port = Context::allocate_context(151);
    EXPECT_NE(dynamic_cast<HierMasterPort *>(port), nullptr);
    port->deallocate();
}

}  // namespace

TEST(ReservationTest, OccurrencesOfARecurringReservation) {
    // The next start is strictly later than the given time: with first 1000 and period 600, 1599
    // gives 1600 but 1600 gives 2200. In the last row the third start would be 1000 + 2 *
    // (INT64_MAX / 2), which passes INT64_MAX, so the answer is -1 rather than a wrapped number.
    struct {
        int64_t first, period, after, next;
    } schedules[] = {
        {1000, 0, 500, -1},       // one-time: none
        {1000, 600, 500, 1000},   // before the first start: the first
        {1000, 600, 1000, 1600},  // at a start: the one after
        {1000, 600, 1599, 1600},
        {1000, 600, 1600, 2200},
        {1000, INT64_MAX / 2, INT64_MAX - 10, -1},  // beyond the clock: none
    };
    for (const auto &c : schedules)
        EXPECT_EQ(RecurringSchedule(c.first, c.period).nextOccurrence(c.after), c.next)
            << c.first << " every " << c.period << " after " << c.after;

    // A suffix is cut only when a whole component "r" is followed by a dot and a number running to
    // the end. So "rr.12", a bare "r." and "r.1x" stay whole, while "r.40" shows that "r" may also
    // be the first component.
    struct {
        const char *id, *cut;
    } ids[] = {{"c1.5.r.12", "c1.5.r"}, {"c1.5.r", "c1.5.r"}, {"r.40", "r"},
               {"c1.5.12", "c1.5.12"}, {"c1.5.rr.12", "c1.5.rr.12"}, {"c1.5.r.", "c1.5.r."},
               {"c1.5.r.1x", "c1.5.r.1x"}, {"", ""}};
    for (const auto &c : ids) EXPECT_STREQ(cut_occurrence_id(string(c.id)).c_str(), c.cut) << c.id;
}
