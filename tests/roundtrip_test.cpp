// The lists between two processes: a writer program sends the sample lists
// over a loopback TCP connection in the tagged, the untagged and the older
// untagged form, once per update mode; this process reads them into lists
// that already hold elements and checks the merge.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/WriterProcess.h"
#include "testing/SampleLists.h"

namespace {

struct Expected {
    std::vector<std::string> items;
    std::vector<int> counts;
    std::vector<std::string> machines;
    std::vector<int> states;
};

Expected expectedAfter(int mode) {
    switch (mode) {
        case 0:
            return {{"alpha", "beta", "gamma"}, {1, 2, 3}, {"n1", "n2"}, {1, 2}};
        case 1:
            return {{"beta", "omega", "alpha", "gamma"}, {2, 99, 1, 3}, {"n2", "n1"}, {2, 1}};
        default:
            return {{"beta", "omega"}, {2, 99}, {"n2"}, {2}};
    }
}

class RoundTripTest : public ::testing::Test {
protected:
    void SetUp() override { registerSampleMachines(); }
    void TearDown() override { TestMachine::registry().clear(); }
};

TEST_F(RoundTripTest, EveryFormAndModeMergesIntoTheReceiversLists) {
    WriterProcess writer(ROUNDTRIP_WRITER, nullptr);
    ASSERT_GE(writer.connection(), 0);
    auto stream = NetRecordStream::overDescriptor(writer.connection());
    stream->decode();
    for (WireForm form : kWireForms) {
        for (int mode : {0, 1, 2}) {
            std::string where = std::string(wireFormName(form)) + ", mode " + std::to_string(mode);
            SampleLists receiver;
            fillReceiverSample(receiver);
            receiver.numbers.insert(555);  // replaced by what arrives
            ASSERT_TRUE(stream->skiprecord()) << where;
            ASSERT_EQ(routeSample(receiver, form, *stream), 1) << where;

            EXPECT_EQ(receiver.numbers.size(), 4) << where;
            EXPECT_EQ(receiver.numbers[1], -2) << where;
            EXPECT_EQ(receiver.numbers[3], 2147483647) << where;
            ASSERT_EQ(receiver.words.size(), 3) << where;
            EXPECT_EQ(receiver.words[0], "alpha") << where;
            EXPECT_EQ(receiver.words[1], "") << where;
            EXPECT_EQ(receiver.words[2], "a word longer than twenty-three characters") << where;

            Expected want = expectedAfter(mode);
            EXPECT_EQ(itemIds(receiver.items), want.items) << where;
            EXPECT_EQ(itemCounts(receiver.items), want.counts) << where;
            EXPECT_EQ(machineNames(receiver.machines), want.machines) << where;
            EXPECT_EQ(statusStates(receiver.machines), want.states) << where;

            // Values beyond the key arrive too: alpha's fields and child, the
            // shared machine's state, the status message.
            for (auto *l = receiver.items.elements.firstLink(); l; l = l->next) {
                TestItem *e = l->elem;
                if (e->id == "alpha") {
                    EXPECT_EQ(e->note, "first") << where;
                    EXPECT_EQ(e->size, 1LL << 33) << where;
                    EXPECT_EQ(itemIds(e->children), std::vector<std::string>{"alpha.1"}) << where;
                }
                if (e->id == "beta") {
                    EXPECT_EQ(e->note, "second") << where;
                }
            }
            for (auto *l = receiver.machines.associations.firstLink(); l; l = l->next) {
                EXPECT_EQ(l->elem->object, TestMachine::registry().find(l->elem->object->name))
                    << where << ": not the receiver's shared machine";
                if (l->elem->object->name == "n1") {
                    EXPECT_EQ(l->elem->object->state, "Running") << where;
                    EXPECT_EQ(l->elem->attribute->message, "step 1.0 running") << where;
                    EXPECT_EQ(l->elem->attribute->usage, 4200) << where;
                }
            }
        }
    }
    EXPECT_EQ(writer.exitStatus(), 0);
}

// A writer that goes away in the middle of a record: the reader reports
// failure and keeps what it had read, without waiting for more.
TEST_F(RoundTripTest, ConnectionLostMidRecordFails) {
    WriterProcess writer(ROUNDTRIP_WRITER, "truncate");
    ASSERT_GE(writer.connection(), 0);
    auto stream = NetRecordStream::overDescriptor(writer.connection());
    stream->decode();
    SampleLists receiver;
    fillReceiverSample(receiver);
    ASSERT_TRUE(stream->skiprecord());
    EXPECT_EQ(routeSample(receiver, WireForm::Tagged, *stream), 0);
    EXPECT_EQ(writer.exitStatus(), 0);
    // The receiver's own elements are still there (mode 1 was sent).
    std::vector<std::string> ids = itemIds(receiver.items);
    ASSERT_GE(ids.size(), 2u);
    EXPECT_EQ(ids[0], "beta");
    EXPECT_EQ(ids[1], "omega");
}

}  // namespace
