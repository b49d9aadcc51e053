/*
 * Exercises Status on its own and through its stream forms. The first tests drive the setters
 * directly and check defaults, state history, termination and message levels. The routing tests
 * share a pair of helpers: fillStatus sets a recognisable value in each kind of field and
 * expectFilled looks for the same values in the decoded copy, so the two must change together. The
 * tagged form goes through route and Element::route_decode, while the untagged form uses
 * routeFastPath for both writing and reading. The last tests feed in short or malformed input and
 * expect a refusal.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/model/Status.h"
#include "runtime/model/test/ModelTestSupport.h"

using model_test::decodeRecord;
using model_test::encodeRecord;

namespace {

// Copies each text into a std::string, so a test can compare the whole list, order included, in
// one expectation.
std::vector<std::string> messageTexts(const Status &status) {
    std::vector<std::string> out;
    // A null cursor starts the walk at the first message; next moves it on and returns null after
    // the last, which ends the loop.
    UiLink<string> *cursor = nullptr;
    while (string *text = status.messages().next(cursor)) out.emplace_back(text->c_str());
    return out;
}

// Flattens the usage into its kValueCount numbers, so one nonzero value anywhere makes the answer
// false.
bool usageIsZero(Rusage &usage) {
    long long values[Rusage::kValueCount];
    usage.toValues(values);
    for (long long v : values)
        if (v != 0) return false;
    return true;
}

TEST(StatusTest, NewStatusIsAllZero) {
    Status status;
    EXPECT_EQ(status.type(), 17);
    EXPECT_EQ(status.sub_type(), 72);
    EXPECT_EQ(status.state(), 0);
    EXPECT_EQ(status.previousState(), 0);
    EXPECT_EQ(status.messages().count(), 0);
    EXPECT_EQ(status.messageLevel(), 0);
    EXPECT_EQ(status.startTime(), 0);
    EXPECT_EQ(status.completionCode(), 0);
    EXPECT_EQ(status.smtState(), 0);
    EXPECT_EQ(status.pendingUpdate(), 0);
    EXPECT_TRUE(usageIsZero(status.jobUsage()));
    EXPECT_TRUE(usageIsZero(status.starterUsage()));
}

TEST(StatusTest, StateKeepsThePreviousOne) {
    Status status;
    status.state(Status::STATUS_PENDING);
    status.state(Status::STATUS_RUNNING);
    EXPECT_EQ(status.state(), Status::STATUS_RUNNING);
    EXPECT_EQ(status.previousState(), Status::STATUS_PENDING);
}

TEST(StatusTest, TerminatedCodes) {
    // Final: 6 to 17 and everything outside 1 to 20.
    for (int code = -2; code <= 23; ++code) {
        // The loop runs past both ends of the range: 0 and 21 count as terminated, 5 and 18 do
        // not, and 6 and 17 are the edges of the inner block.
        bool expected = code < 1 || code > 20 || (code >= 6 && code <= 17);
        Status status;
        status.state(code);
        EXPECT_EQ(status.isTerminated(), expected) << code;
    }
}

// The level is a maximum, not the level of the latest message: after 1, 2 and 1 it is still 2.
TEST(StatusTest, MessagesKeepTheHighestLevel) {
    Status status;
    status.setMessage("first", 1);
    status.setMessage("second", 2);
    status.setMessage("third", 1);
    EXPECT_EQ(messageTexts(status), (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_EQ(status.messageLevel(), 2);
}

// The state is set twice so that the previous state is nonzero too. The values probe the encoding:
// a long text, an empty one that must still count as a message, a negative code, and 1L << 40,
// which does not fit in 32 bits.
void fillStatus(Status &status) {
    status.state(Status::STATUS_STARTED);
    status.state(Status::STATUS_COMPLETED);
    status.setMessage("a message longer than the twenty-three inline characters", 2);
    status.setMessage("", 1);
    status.setStartTime(1700000000);
    status.setCompletionCode(-9);
    status.setSmtState(1);
    status.setPendingUpdate(1);
    status.jobUsage().ru.ru_utime.tv_sec = 12;
    status.jobUsage().ru.ru_utime.tv_usec = 345;
    status.jobUsage().ru.ru_maxrss = 1L << 40;
    status.starterUsage().ru.ru_nivcsw = 7;
}

void expectFilled(Status &copy) {
    EXPECT_EQ(copy.state(), Status::STATUS_COMPLETED);
    EXPECT_EQ(copy.previousState(), Status::STATUS_STARTED);
    EXPECT_EQ(
        messageTexts(copy),
        (std::vector<std::string>{"a message longer than the twenty-three inline characters", ""}));
    EXPECT_EQ(copy.messageLevel(), 2);
    EXPECT_EQ(copy.startTime(), 1700000000);
    EXPECT_EQ(copy.completionCode(), -9);
    EXPECT_EQ(copy.smtState(), 1);
    EXPECT_EQ(copy.pendingUpdate(), 1);
    EXPECT_EQ(copy.jobUsage().ru.ru_utime.tv_sec, 12);
    EXPECT_EQ(copy.jobUsage().ru.ru_utime.tv_usec, 345);
    EXPECT_EQ(copy.jobUsage().ru.ru_maxrss, 1L << 40);
    EXPECT_EQ(copy.starterUsage().ru.ru_nivcsw, 7);
    // The starter usage had only ru_nivcsw set; a 12 here would mean that the job usage had been
    // read into it.
    EXPECT_EQ(copy.starterUsage().ru.ru_utime.tv_sec, 0);
}

TEST(StatusRoutingTest, TaggedFormRoundTripsThroughTheFactory) {
    Status status;
    fillStatus(status);
    // Starts null, so the object checked below is one the reader made from the type in the record.
    Element *decoded = nullptr;
    ASSERT_TRUE(decodeRecord(encodeRecord([&](ZqStream &s) { return status.route(s); }),
                             [&](ZqStream &s) { return Element::route_decode(s, decoded); }));
    auto *copy = dynamic_cast<Status *>(decoded);
    ASSERT_NE(copy, nullptr);
    expectFilled(*copy);
    copy->deallocate();
}

TEST(StatusRoutingTest, UntaggedFormRoundTripsAndReplacesMessages) {
    Status status;
    fillStatus(status);
    Status copy;
    // This message must be gone after the read; expectFilled compares the full list, so a reader
    // that appended would fail.
    copy.setMessage("stale", 1);
    ASSERT_TRUE(decodeRecord(encodeRecord([&](ZqStream &s) { return status.routeFastPath(s); }),
                             [&](ZqStream &s) { return copy.routeFastPath(s); }));
    expectFilled(copy);
}

TEST(StatusRoutingTest, TruncatedAndHostileRecordsFail) {
    Status status;
    fillStatus(status);
    model_test::expectEveryTruncationFails(
        encodeRecord([&](ZqStream &s) { return status.route(s); }), [](ZqStream &s) {
            Element *e = nullptr;
            int ok = Element::route_decode(s, e);
            // The reader may leave an object behind whether or not it succeeded, so it is released
            // on both paths.
            if (e) e->deallocate();
            return ok;
        });
    model_test::expectEveryTruncationFails(
        encodeRecord([&](ZqStream &s) { return status.routeFastPath(s); }), [](ZqStream &s) {
            Status copy;
            return copy.routeFastPath(s);
        });
    // Seven integers, then a message count out of bounds.
    for (int count : {-1, Status::kMaxMessages + 1}) {
        // Seven zeros satisfy the fields ahead of the messages, so the read gets as far as the
        // count. The two counts tried are the nearest ones outside 0 to kMaxMessages.
        std::vector<char> bytes = encodeRecord([&](ZqStream &s) {
            int zero = 0;
            for (int i = 0; i < 7; ++i)
                if (!s.route(zero)) return 0;
            return s.route(count);
        });
        Status copy;
        EXPECT_FALSE(decodeRecord(bytes, [&](ZqStream &s) { return copy.routeFastPath(s); }));
    }
}

TEST(StatusRoutingTest, MalformedTaggedValuesFail) {
    Status status;
    // Usage needs exactly eighteen numbers; messages need texts.
    EXPECT_EQ(status.insert(ZQ_StatusJobUsage, Element::allocate_array({Element::allocate_int(1)})),
              0);
    EXPECT_EQ(status.insert(ZQ_StatusMessages, Element::allocate_array({Element::allocate_int(1)})),
              0);
    // A text is refused even though it spells a number, and the state stays 0; the same value as
    // an int is taken two lines on.
    EXPECT_EQ(status.insert(ZQ_StatusState, Element::allocate_string("4")), 0);
    EXPECT_EQ(status.state(), 0);
    EXPECT_EQ(status.insert(ZQ_StatusState, Element::allocate_int(4)), 1);
    EXPECT_EQ(status.state(), 4);
}

}  // namespace
