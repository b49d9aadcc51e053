// A machine's status with its dispatch usage: the names of the status
// codes, the merge of a report, the usage's events, and both stream forms.
#include <gtest/gtest.h>

#include <string>

#include "runtime/model/Status.h"
#include "runtime/model/test/ModelTestSupport.h"

namespace {

// Besides the named codes, the table tries numbers without a name: 6 and 19 lie in gaps between
// named ones, -1 and 21 beyond them. These must give UNKNOWN rather than a null or a neighbour's
// name.
TEST(StatusNamesTest, EveryCodeHasItsName) {
    struct Case {
        int code;
        const char *name;
    } cases[] = {
        {0, "IDLE"},     {1, "PENDING"},    {2, "STARTING"},   {3, "STARTED"},
        {4, "RUNNING"},  {5, "SUSPENDED"},  {11, "COMPLETED"}, {12, "REJECTED"},
        {13, "REMOVED"}, {14, "FAILED"},    {15, "VACATED"},   {16, "SYSTEM_REMOVED"},
        {17, "UNSET"},   {18, "PREEMPTED"}, {6, "UNKNOWN"},    {19, "UNKNOWN"},
        {-1, "UNKNOWN"}, {21, "UNKNOWN"},
    };
    for (const Case &c : cases) EXPECT_STREQ(Status::stateName(c.code), c.name) << c.code;
    // Two constants share the value 2, and the name printed for it is STARTING.
    EXPECT_EQ(Status::STATUS_READY, Status::STATUS_STARTING);
}

// The merge replaces the stored fields and messages with those of the report: "old" goes and only
// "started" remains. The dispatch usage is the exception, and the stored status keeps the very
// object it had.
TEST(StatusUsageTest, AnUpdateTakesTheReportButKeepsTheUsageRecord) {
    Status stored;
    auto *kept = new DispatchUsage;
    stored.dispatchUsage(kept);
    stored.setMessage("old", 1);
    Status report;
    report.state(Status::STATUS_RUNNING);
    report.setMessage("started", 2);
    report.setStartTime(100);
    report.setCompletionCode(3);
    report.setSmtState(1);
    report.setPendingUpdate(1);
    report.jobUsage().ru.ru_utime.tv_sec = 9;
    // The report has a usage of its own, so the pointer comparison below can tell keeping the
    // stored one from taking over this one.
    report.dispatchUsage(new DispatchUsage);
    stored.update(report);
    EXPECT_EQ(stored.state(), Status::STATUS_RUNNING);
    EXPECT_EQ(stored.previousState(), Status::STATUS_IDLE);
    ASSERT_EQ(stored.messages().count(), 1);
    EXPECT_TRUE(*stored.messages().firstLink()->elem == "started");
    EXPECT_EQ(stored.messageLevel(), 2);
    EXPECT_EQ(stored.startTime(), 100);
    EXPECT_EQ(stored.completionCode(), 3);
    EXPECT_EQ(stored.smtState(), 1);
    EXPECT_EQ(stored.pendingUpdate(), 1);
    EXPECT_EQ(stored.jobUsage().ru.ru_utime.tv_sec, 9);
    EXPECT_EQ(stored.dispatchUsage(), kept);
    stored.update(stored);  // a status updated from itself stays as it is
    // An update that emptied its own list before copying from the report would find nothing left
    // to copy here and end with 0 messages.
    EXPECT_EQ(stored.messages().count(), 1);
}

TEST(StatusUsageTest, TheStatusHoldsItsUsageByReference) {
    auto *usage = new DispatchUsage;
    // The test's own reference keeps the usage alive after the status is gone, so that its count
    // can still be read.
    usage->get_ref("holder");
    {
        Status status;
        status.dispatchUsage(usage);
        EXPECT_EQ(usage->refCount(), 2);
        // Setting the same usage again must leave the count at 2: one for the test and one for the
        // status. Adding without releasing would give 3.
        status.dispatchUsage(usage);
        EXPECT_EQ(usage->refCount(), 2);
    }
    // The destructor of the status gave back its one reference; the test's is left and is released
    // next.
    EXPECT_EQ(usage->refCount(), 1);
    usage->rel_ref("holder");
}

TEST(DispatchUsageTest, EventsKeepTheUsagesOfTheirMoment) {
    DispatchUsage usage;
    Rusage starter, job;
    starter.ru.ru_maxrss = 10;
    job.ru.ru_utime.tv_sec = 5;
    // Taken before the call, so the time that update_usage stamps and returns cannot be earlier.
    time_t before = time(nullptr);
    int when = usage.update_usage(1, "started", &starter, &job);
    EXPECT_GE(when, before);
    // Null usages add an event but leave the stored figures alone: the 10 and the 5 are still
    // there below.
    usage.update_usage(0, "", nullptr, nullptr);
    usage.update_event(1, "completed", 1234);
    ASSERT_EQ(usage.events().count(), 3);
    EXPECT_EQ(usage.starterUsage.ru.ru_maxrss, 10);
    EXPECT_EQ(usage.jobUsage.ru.ru_utime.tv_sec, 5);
    EventUsage *first = usage.events().first();
    EXPECT_TRUE(first->label == "started");
    EXPECT_EQ(first->time, when);
    EXPECT_EQ(first->jobUsage.ru.ru_utime.tv_sec, 5);

    DispatchUsage copy;
    // An event already in the copy must be replaced by dup, not kept beside the others; the count
    // would otherwise be 4.
    copy.update_event(9, "stale", 1);
    copy.dup(usage);
    ASSERT_EQ(copy.events().count(), 3);
    EXPECT_NE(copy.events().first(), first) << "a copy of its own";
    // Changing the source after the copy shows that the events are separate objects and not shared
    // links.
    usage.events().first()->label = "changed";
    EXPECT_TRUE(copy.events().first()->label == "started");
}

// Only the job usage is passed. The second event is given just a label and a time, yet
// expectFilled looks for the 250 microseconds in it as well, because an event takes the figures
// the record holds at that moment.
void fill(Status &status) {
    status.state(Status::STATUS_COMPLETED);
    status.setMessage("done", 1);
    auto *usage = new DispatchUsage;
    Rusage job;
    job.ru.ru_stime.tv_usec = 250;
    usage->update_usage(1, "started", nullptr, &job);
    usage->update_event(1, "completed", 99);
    status.dispatchUsage(usage);
}

void expectFilled(Status &copy) {
    EXPECT_EQ(copy.state(), Status::STATUS_COMPLETED);
    ASSERT_NE(copy.dispatchUsage(), nullptr);
    EXPECT_EQ(copy.dispatchUsage()->jobUsage.ru.ru_stime.tv_usec, 250);
    ASSERT_EQ(copy.dispatchUsage()->events().count(), 2);
    // The first next reaches "started" and the second "completed", the last of the two events.
    UiList<EventUsage>::cursor_t c = nullptr;
    copy.dispatchUsage()->events().next(c);
    EventUsage *last = copy.dispatchUsage()->events().next(c);
    EXPECT_TRUE(last->label == "completed");
    EXPECT_EQ(last->time, 99);
    EXPECT_EQ(last->jobUsage.ru.ru_stime.tv_usec, 250);
}

TEST(StatusUsageTest, TheUsageTravelsWithTheStatusInBothForms) {
    Status status;
    fill(status);
    // The holder takes charge of the decoded object, so it is released even when an assertion
    // leaves the test early.
    ElementHolder tagged(model_test::taggedRoundTrip(status));
    // The dynamic_cast proves the type, and this has to come before the static_cast on the next
    // line.
    ASSERT_NE(dynamic_cast<Status *>(tagged.get()), nullptr);
    expectFilled(*static_cast<Status *>(tagged.get()));
    Status untagged;
    ASSERT_TRUE(model_test::untaggedRoundTrip(status, untagged));
    expectFilled(untagged);
    // Into a status that holds a usage, the reading fills that one.
    Status holder;
    // A usage already present is reused, so the pointer must be the same after the read while its
    // contents become those of the sender.
    auto *own = new DispatchUsage;
    holder.dispatchUsage(own);
    ASSERT_TRUE(model_test::untaggedRoundTrip(status, holder));
    EXPECT_EQ(holder.dispatchUsage(), own);
    expectFilled(holder);
    model_test::expectTruncationsFail(status);
    // The usage is also a record in its own right, so its shortened forms are tried without a
    // status around it.
    DispatchUsage alone;
    alone.update_event(2, "capture", 5);
    model_test::expectTruncationsFail(alone);
}

}  // namespace
