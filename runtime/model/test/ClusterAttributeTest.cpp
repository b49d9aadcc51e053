/*
 * Exercises reference counting and lookup for objects that own lists of machines or CPU usages.
 * Counts are read with refCount at each step, and log lines are captured where the order or the
 * label of a release matters. Machines registered by name are shared across the process, so a test
 * that adds one also removes it. The last test sends a machine list through both wire forms and
 * expects the reader to end up with its own registered machine instead of a second copy.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/AttributedList.h"
#include "runtime/model/ClusterAttribute.h"
#include "runtime/model/Node.h"
#include "runtime/model/test/ModelTestSupport.h"

using model_test::CapturedLog;
using model_test::decodeRecord;
using model_test::encodeRecord;

namespace {

// The label that the list's association gives when it releases its machine, compared as exact
// text. It spells out the destructor's signature with its template arguments, so renaming a class
// or changing a parameter changes the expected string.
const char *const kAssociationLabel =
    "AttributedList<Object, Attribute>::AttributedAssociation::~AttributedAssociation() "
    "[with Object = ZqMachine, Attribute = Status]";

TEST(ZqClusterAttributeTest, ListMembership) {
    ZqClusterAttribute attribute;
    EXPECT_EQ(attribute.sub_type(), 76);
    ElementHolder key(attribute.key());
    int value = -1;
    ASSERT_EQ(key->type(), ZQ_TYPE_INT);
    EXPECT_TRUE(key->to_int(value));
    EXPECT_EQ(value, 0);
    EXPECT_EQ(attribute.matches(key.get()), 0);
    EXPECT_EQ(attribute.enableRoute(), 1);
}

// The attribute is deleted through its last reference while its list still holds a machine, and
// the list must give that machine back.
TEST(ZqClusterAttributeTest, DestructorReleasesStatusThenMachine) {
    ZqMachine *machine = Machine::add_machine("ca1");
    auto *attribute = new ZqClusterAttribute;
    attribute->get_ref("holder");
    AttributedSet<ZqMachine, Status>::cursor_t cursor = nullptr;
    attribute->machines.insert_last(machine, cursor);
    // One reference was there from registration and the list added the second. Once the attribute
    // is gone the count must be 1 again, so that the registry's own reference is left for
    // remove_machine.
    EXPECT_EQ(machine->refCount(), 2);
    {
        CapturedLog log(D::REFCOUNT | D::MACHINE);
        // This drops the only reference, so the attribute and its list are destroyed inside the
        // call, while the log is still capturing.
        attribute->rel_ref("holder");
        EXPECT_TRUE(log.has(std::string("-REF(MACHINE): ca1: count decremented to 1, label ") +
                            kAssociationLabel + ".\n"));
    }
    EXPECT_EQ(machine->refCount(), 1);
    Machine::remove_machine("ca1");
}

// A reference trace appears only when both categories are on; either flag alone yields an empty
// log. A null label is printed as the word NULL.
TEST(ZqClusterAttributeTest, TracesNeedTheMulticlusterCategory) {
    struct Case {
        uint64_t flags;
        bool traced;
    } cases[] = {
        {D::REFCOUNT | D::MULTICLUSTER, true},
        {D::REFCOUNT, false},
        {D::MULTICLUSTER, false},
    };
    for (const Case &c : cases) {
        CapturedLog log(c.flags);
        auto *attribute = new ZqClusterAttribute;
        attribute->get_ref(nullptr);
        attribute->rel_ref("holder");
        std::vector<std::string> expected = {
            "+REF(ZQCLUSTERATTRIBUTE): count incremented to 1, label NULL.\n",
            "-REF(ZQCLUSTERATTRIBUTE): count decremented to 0, label holder.\n",
        };
        // The flag mask is added to the failure text to tell which case failed.
        EXPECT_EQ(log.lines(), c.traced ? expected : std::vector<std::string>{}) << c.flags;
    }
}

TEST(NodeTest, MachineUsageSearchesCircularlyFromTheCursor) {
    ZqMachine *machines[4];
    for (int i = 0; i < 4; ++i) machines[i] = new ZqMachine(string::format("node-m%d", i));
    Node node;
    Node::MachineUsages::cursor_t cursor = nullptr;
    EXPECT_EQ(node.machineUsage(machines[0], cursor), nullptr);  // no usages at all
    for (int i = 0; i < 3; ++i) node.machineUsages().insert_last(machines[i], cursor);
    // After the loop the cursor stands on the link inserted last, that of machines[2], which gives
    // the searches below a start at the end of the list.
    Node::MachineUsages::cursor_t third = cursor;

    // Starting at the last link, machines[0] can be found only by wrapping round to the front. The
    // cursor must then have moved to the link that was found.
    cursor = third;
    NodeMachineUsage *usage = node.machineUsage(machines[0], cursor);
    ASSERT_NE(usage, nullptr);
    EXPECT_EQ(usage, node.machineUsages().associations.firstLink()->elem->attribute);
    EXPECT_EQ(cursor, node.machineUsages().associations.firstLink());

    // machines[3] is in no usage, so the search goes full circle, answers null and leaves the
    // cursor where it started.
    cursor = third;
    EXPECT_EQ(node.machineUsage(machines[3], cursor), nullptr);
    EXPECT_EQ(cursor, third);
    machines[3]->deallocate();  // never held: count 0
}

TEST(NodeTest, CpuUsagesHoldAReferenceOnEachUsage) {
    auto *a = new CpuUsage;
    auto *b = new CpuUsage;
    a->get_ref("test");
    b->get_ref("test");
    {
        NodeMachineUsage record;
        SimpleVector<CpuUsage *> first(0, 5);
        first.insert(a);
        // The null entry keeps its place, so the size below is 3, but there is nothing to take a
        // reference on.
        first.insert(nullptr);
        first.insert(b);
        record.cpuUsages(first);
        EXPECT_EQ(record.cpuUsages().size(), 3);
        // Each count is the test's own reference plus one from the record.
        EXPECT_EQ(a->refCount(), 2);
        EXPECT_EQ(b->refCount(), 2);

        // Replacing drops the old references; a usage in both lists stays held.
        SimpleVector<CpuUsage *> second(0, 5);
        second.insert(b);
        record.cpuUsages(second);
        EXPECT_EQ(a->refCount(), 1);
        EXPECT_EQ(b->refCount(), 2);
        // Giving the record its own list must change no count: b stays at 2, one for the test and
        // one for the record.
        record.cpuUsages(record.cpuUsages());
        EXPECT_EQ(b->refCount(), 2);
    }
    // The record's destruction has released its last usage, leaving only the test's reference.
    EXPECT_EQ(b->refCount(), 1);
    a->rel_ref("test");
    b->rel_ref("test");
}

// A machine and its status in a step's machine list reach the reader's own
// registered machine, with the status decoded into a new attribute.
TEST(MachineStatusListTest, ReaderLocatesItsRegisteredMachine) {
    ZqMachine *local = Machine::add_machine("list-m1");
    AttributedList<ZqMachine, Status> sent;
    // This object shares the name but is separate from the registered one. A reader that matched
    // by anything other than the name could not get from it to local.
    auto *remote = new ZqMachine("list-m1");  // the sender's copy, held by its list
    remote->set_opsys("Linux");
    AttributedList<ZqMachine, Status>::cursor_t cursor = nullptr;
    sent.insert_last(remote, cursor);
    cursor->elem->attribute->state(Status::STATUS_RUNNING);
    cursor->elem->attribute->setMessage("running", 1);

    // Both wire forms are read into a fresh list, which is destroyed at the end of each pass. That
    // brings local back to 1, so the second pass can expect the same count of 2.
    for (bool tagged : {true, false}) {
        SCOPED_TRACE(tagged ? "tagged" : "untagged");
        std::vector<char> bytes = encodeRecord(
            [&](ZqStream &s) { return tagged ? sent.route(s) : sent.routeFastPath(s); });
        AttributedList<ZqMachine, Status> received;
        ASSERT_TRUE(decodeRecord(bytes, [&](ZqStream &s) {
            return tagged ? received.route(s) : received.routeFastPath(s);
        }));
        ASSERT_EQ(received.associations.count(), 1);
        auto *association = received.associations.firstLink()->elem;
        EXPECT_EQ(association->object, local);
        EXPECT_EQ(local->refCount(), 2);
        // Only the sender's copy was given this value, so the read updates the registered machine
        // it has located.
        EXPECT_TRUE(local->opsys() == "Linux");
        EXPECT_EQ(association->attribute->state(), Status::STATUS_RUNNING);
        EXPECT_EQ(association->attribute->messages().count(), 1);
    }
    EXPECT_EQ(local->refCount(), 1);
    sent.clearList();
    Machine::remove_machine("list-m1");
}

}  // namespace
