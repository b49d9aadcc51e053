/*
 * Checks what an attributed list writes for each wire form and peer version, how it merges a
 * received list into a local one, how it searches, and when it takes and releases references. Most
 * tests fill one list, turn it into bytes with writeList and read these into a second list with
 * readList, looping over kWays so that the wire forms are held to the same results. Sender and
 * receiver run in one process and share the registries, so a machine registered for one is found
 * by look-up for the other. Loops that fill a registry clear the lists first and the registry
 * last, so that each pass starts without leftovers.
 */
#include "lib/AttributedList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lib/test/ListTestSupport.h"
#include "runtime/base/Log.h"
#include "testing/LogCapture.h"
#include "testing/TestContexts.h"
#include "testing/WireCheck.h"

namespace {

using namespace ListTestSupport;

using MachineStatusList = AttributedList<TestMachine, TestStatus>;
using Association = MachineStatusList::AttributedAssociation;
using ClusterList = AttributedList<TestCluster, TestScaleAttribute>;

// The order matters: the tests of exact bytes pick entries by index, 0 for tagged, 1 for the
// newest untagged form and 2 for the one with a count. The peer of 99 stands for streams that
// carry no look-up flag, and some expectations test for that number.
const Way kWays[] = {
    {"tagged", Form::Tagged, kUnknownPeer},
    {"untagged", Form::Untagged, kUnknownPeer},
    {"older untagged to 150", Form::Untagged, 150},
    {"older untagged to 99", Form::Untagged, 99},
};

// Adds machine with a status of the given state; answers the status.
template <class L, class O>
auto addEntry(L &list, O *object) {
    // The status is the one the list made for the new association, reached through the cursor that
    // insert_last leaves on the new link. The association holds its only reference, so the pointer
    // is good only while the entry stays in the list; a test that needs it longer takes a
    // reference of its own.
    typename L::cursor_t c = nullptr;
    list.insert_last(object, c);
    return c->elem->attribute;
}

// Walks the links directly instead of calling next(), so the list's own cursor is not moved. The
// texts are copied, so the result stays valid after the list is cleared.
std::vector<std::string> names(MachineStatusList &list) {
    std::vector<std::string> out;
    for (auto *l = list.associations.firstLink(); l; l = l->next)
        out.push_back(l->elem->object->name.c_str());
    return out;
}

// Answers null when the list has index entries or fewer: for index 2 on two links the second step
// moves l to null. Callers use the result unchecked, so they assert the count first.
Association *entry(MachineStatusList &list, int index) {
    auto *l = list.associations.firstLink();
    for (int i = 0; l && i < index; ++i) l = l->next;
    return l ? l->elem : nullptr;
}

class AttributedListTest : public ListTest {
protected:
    // A machine shared through the registry, with a state for checks.
    static TestMachine *shared(const char *name, const char *state = "") {
        // The registry keeps the machine alive and accounts for one reference, which is why a
        // machine that is in no list counts 1. Callers do not release it; clearing the registry
        // does.
        TestMachine *m = TestMachine::registry().add(name);
        m->state = state;
        return m;
    }
};

// ---------------------------------------------------------------- wire forms

TEST_F(AttributedListTest, EmptyFormsPerPeerVersion) {
    // The expected streams are put together from pieces. The tagged form is the context head, the
    // look-up pair where the peer gets one, and the rest. The untagged forms are flat: look-up
    // flag, mode, then either the end string or a count of entries, here 0; the oldest has no
    // look-up flag, so its two integers are the mode 1 and the count 0.
    WireItems lookupPair = {WireItem::xdrInt(ZQ_AttributedListLookupByKey),
                            WireItem::intElement(1)};
    WireItems taggedRest = {WireItem::xdrInt(ZQ_AttributedListUpdateMode), WireItem::intElement(1),
                            WireItem::xdrInt(ZQ_AttributedListBody),
                            WireItem::stringElement(ENDOFATTRIBUTEDLIST),
                            WireItem::xdrInt(ZQ_SPEC_END_OF_CONTEXT)};
    WireItems head = {WireItem::xdrInt(ZQ_TYPE_CONTEXT)};
    WireItems newest = {WireItem::xdrInt(1), WireItem::xdrInt(1),
                        WireItem::stringElement(ENDOFATTRIBUTEDLIST)};
    WireItems older = {WireItem::xdrInt(1), WireItem::xdrInt(1), WireItem::xdrInt(0)};
    WireItems oldest = {WireItem::xdrInt(1), WireItem::xdrInt(0)};
    struct Case {
        int peer;
        const WireItems &untagged;
        bool lookupPairTagged;
    };
    // The peers sit on both sides of each change: 200 against 199 for the end string giving way to
    // a count, 100 against 99 for the look-up flag. Peer 0 is expected to get the newest form,
    // like an unknown peer, and not the oldest.
    for (const Case &c : {Case{kUnknownPeer, newest, true}, Case{200, newest, true},
                          Case{199, older, true}, Case{150, older, true}, Case{100, older, true},
                          Case{99, oldest, false}, Case{0, newest, true}}) {
        MachineStatusList list;
        EXPECT_EQ(compareRecord(writeList(list, {"untagged", Form::Untagged, c.peer}), c.untagged),
                  "")
            << "peer " << c.peer;
        // In the tagged form the peer decides only whether the look-up pair is there. The end
        // string closes the body for every peer of the table, also for those whose untagged form
        // has a count.
        WireItems tagged = c.lookupPairTagged ? head + lookupPair + taggedRest : head + taggedRest;
        EXPECT_EQ(compareRecord(writeList(list, {"tagged", Form::Tagged, c.peer}), tagged), "")
            << "peer " << c.peer;
    }
}

// Only objects whose enableRoute() is exactly 1 are written; an association
// without an attribute travels without one.
TEST_F(AttributedListTest, OnlyRoutableAssociationsAreWrittenWithTheirAttributes) {
    MachineStatusList list;
    TestMachine *n1 = shared("n1", "up");
    TestMachine *n2 = shared("n2");
    TestMachine *n3 = shared("n3");
    TestMachine *n4 = shared("n4", "down");
    // The value 2 tells a test for exactly 1 from a test for nonzero: n2 would be written by the
    // latter.
    n2->routeFlag = 2;
    n3->routeFlag = 0;
    addEntry(list, n1)->state = 7;
    addEntry(list, n2);
    addEntry(list, n3);
    MachineStatusList::cursor_t c = nullptr;
    // The list's insert_last gives an entry a status, so an association without one has to be
    // built by hand and put straight on the inner list.
    list.associations.insert_last(new Association(n4, nullptr), c);

    // Both entries share the key, the type and the three machine items. What n1 has beyond these,
    // the 7, the empty text and the 64-bit 0, is its status; n4 simply stops before that, with
    // nothing in the stream to mark the gap.
    WireItems n1Untagged = {WireItem::stringElement("n1"), WireItem::xdrInt(TEST_TYPE_MACHINE),
                            WireItem::xdrString("n1"),     WireItem::xdrString("up"),
                            WireItem::xdrInt(0),           WireItem::xdrInt(7),
                            WireItem::xdrString(""),       WireItem::xdrInt64(0)};
    WireItems n4Untagged = {WireItem::stringElement("n4"), WireItem::xdrInt(TEST_TYPE_MACHINE),
                            WireItem::xdrString("n4"), WireItem::xdrString("down"),
                            WireItem::xdrInt(0)};
    WireItems untagged = WireItems{WireItem::xdrInt(1), WireItem::xdrInt(1)} + n1Untagged +
                         n4Untagged + WireItems{WireItem::stringElement(ENDOFATTRIBUTEDLIST)};
    EXPECT_EQ(compareRecord(writeList(list, kWays[1]), untagged), "");

    // The count is 2, the entries really written, although the list holds four associations. A
    // count of all four would make a reader expect entries that never come.
    WireItems older = WireItems{WireItem::xdrInt(1), WireItem::xdrInt(1), WireItem::xdrInt(2)} +
                      n1Untagged + n4Untagged;
    EXPECT_EQ(compareRecord(writeList(list, kWays[2]), older), "");

    WireItems tagged = {WireItem::xdrInt(ZQ_TYPE_CONTEXT),
                        WireItem::xdrInt(ZQ_AttributedListLookupByKey),
                        WireItem::intElement(1),
                        WireItem::xdrInt(ZQ_AttributedListUpdateMode),
                        WireItem::intElement(1),
                        WireItem::xdrInt(ZQ_AttributedListBody),
                        WireItem::stringElement("n1"),
                        WireItem::element(TEST_TYPE_MACHINE),
                        WireItem::element(TEST_TYPE_STATUS),
                        WireItem::stringElement("n4"),
                        WireItem::element(TEST_TYPE_MACHINE),
                        WireItem::stringElement(ENDOFATTRIBUTEDLIST),
                        WireItem::xdrInt(ZQ_SPEC_END_OF_CONTEXT)};
    std::vector<ElementPtr> read;
    EXPECT_EQ(compareRecord(writeList(list, kWays[0]), tagged, &read), "");
    // The three elements are n1's machine, n1's status and n4's machine. As n4 sends no attribute,
    // its machine directly follows n1's status, at index 2.
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(static_cast<TestStatus *>(read[1].get())->state, 7);
    EXPECT_EQ(static_cast<TestMachine *>(read[2].get())->state, "down");
}

TEST_F(AttributedListTest, LookUpOverrideDecidesTheValueSentAndIsRestored) {
    struct Case {
        int override;
        int own;
        int sent;
    };
    // An override of 2 leaves the choice to the list, so its own 0 or 1 is sent. Other values win
    // over the list: 0 sends 0 even when the list has 1, and 7 is sent as 1, not as 7.
    for (Case c : {Case{2, 0, 0}, Case{2, 1, 1}, Case{0, 1, 0}, Case{7, 0, 1}}) {
        MachineStatusList list;
        list.lookupByKey = c.own;
        int after = -1;
        std::vector<char> bytes = writeRecord([&](ZqStream &s) {
            // The stream exists only inside this callback, so the override is read back here,
            // right after routing, and compared outside.
            s.lookupOverride = c.override;
            int rc = list.routeFastPath(s);
            after = s.lookupOverride;
            return rc;
        });
        EXPECT_EQ(compareRecord(bytes, {WireItem::xdrInt(c.sent), WireItem::xdrInt(1),
                                        WireItem::stringElement(ENDOFATTRIBUTEDLIST)}),
                  "")
            << c.override;
        EXPECT_EQ(after, c.override);
    }
}

// -------------------------------------------------------------------- search

TEST_F(AttributedListTest, FindWrapsAroundFromTheCallersCursor) {
    MachineStatusList list;
    TestMachine *m[5];
    std::vector<MachineStatusList::cursor_t> links;
    for (int i = 0; i < 5; ++i) {
        m[i] = shared(("m" + std::to_string(i)).c_str());
        MachineStatusList::cursor_t c = nullptr;
        // The new link is answered twice, as the result and through the cursor, and both must
        // agree. The links are kept as the expected end positions of the searches below.
        links.push_back(list.insert_last(m[i], c));
        EXPECT_EQ(c, links.back());
    }
    TestMachine absent("absent");
    struct Case {
        const char *name;
        MachineStatusList::cursor_t start;
        TestMachine *object;
        int found;
        MachineStatusList::cursor_t end;
    };
    // A search from links[2] visits 2, 3, 4 and then 0 and 1, so m[0] is found only by wrapping. A
    // failed search ends where it began, which for a null cursor is the head and not null; only
    // the empty list below leaves the cursor null.
    const Case cases[] = {
        {"wraps to the head", links[2], m[0], 1, links[0]},
        {"found ahead", links[2], m[4], 1, links[4]},
        {"found under the cursor", links[2], m[2], 1, links[2]},
        {"absent: back on the start", links[2], &absent, 0, links[2]},
        {"null cursor starts at the head", nullptr, m[3], 1, links[3]},
        {"absent from a null cursor ends on the head", nullptr, &absent, 0, links[0]},
    };
    for (const Case &c : cases) {
        MachineStatusList::cursor_t cur = c.start;
        EXPECT_EQ(list.find(c.object, cur), c.found) << c.name;
        EXPECT_EQ(cur, c.end) << c.name;
    }
    MachineStatusList empty;
    MachineStatusList::cursor_t cur = nullptr;
    EXPECT_EQ(empty.find(m[0], cur), 0);
    EXPECT_EQ(cur, nullptr);
}

// ------------------------------------------------------------------- reading

// Local: n2 (state 20). Received: n1 (state 1), n2 (state 2); both are
// registered, so look-up finds them.
TEST_F(AttributedListTest, UpdateModesMergeInEveryForm) {
    struct Case {
        int mode;
        std::vector<std::string> names;
        std::vector<int> states;
    };
    // Mode 0 empties the local list first, so just the received entries remain, in their order.
    // Mode 1 updates n2 in place, 20 becoming 2, and appends n1 behind it. Mode 2 updates n2 and
    // drops n1, which has no local match. Mode 4 appends both without matching, so n2 appears
    // twice, with 20 and with 2.
    const Case cases[] = {
        {0, {"n1", "n2"}, {1, 2}},
        {1, {"n2", "n1"}, {2, 1}},
        {2, {"n2"}, {2}},
        {4, {"n2", "n1", "n2"}, {20, 1, 2}},
    };
    for (const Way &way : kWays) {
        for (const Case &c : cases) {
            TestMachine *n1 = shared("n1");
            TestMachine *n2 = shared("n2");
            MachineStatusList sent;
            addEntry(sent, n1)->state = 1;
            addEntry(sent, n2)->state = 2;
            std::vector<char> bytes = writeList(sent, way, c.mode);

            MachineStatusList local;
            TestStatus *localStatus = addEntry(local, n2);
            localStatus->state = 20;
            // This second reference keeps the status readable after mode 0 has released the
            // association's own. The count then tells what happened: 2 while the association still
            // holds the status, 1 once it let go.
            localStatus->get_ref("watcher");
            ASSERT_EQ(readList(local, way, bytes), 1) << way.name << " mode " << c.mode;
            std::string where = std::string(way.name) + " mode " + std::to_string(c.mode);
            EXPECT_EQ(names(local), c.names) << where;
            std::vector<int> states;
            for (auto *l = local.associations.firstLink(); l; l = l->next)
                states.push_back(l->elem->attribute->state);
            EXPECT_EQ(states, c.states) << where;
            // The objects are the shared machines; each association holds one
            // reference on its object and one on its attribute.
            for (auto *l = local.associations.firstLink(); l; l = l->next) {
                EXPECT_EQ(l->elem->object, TestMachine::registry().find(l->elem->object->name))
                    << where;
                EXPECT_EQ(l->elem->attribute == localStatus ? 2 : 1, l->elem->attribute->refCount())
                    << where;
            }
            // Mode 0 released the local association's attribute first.
            EXPECT_EQ(localStatus->refCount(), c.mode == 0 ? 1 : 2) << where;
            // The order matters: both lists must drop their references before the count of n1 can
            // show the registry's alone, and the registry is cleared last because n1 is still read
            // just before.
            localStatus->rel_ref("watcher");
            sent.clearList();
            local.clearList();
            EXPECT_EQ(n1->refCount(), 1) << where;  // only the registry's
            TestMachine::registry().clear();
        }
    }
}

TEST_F(AttributedListTest, NewObjectsAreLookedUpOrAllocatedNeverCreatedFromTheStream) {
    struct Case {
        const char *name;
        int lookupByKey;
        bool registered;
        bool refuse;
        int result;
        int registeredAfter;
    };
    // With look-up on, a key must be registered already, or the read fails. With look-up off, a
    // new object is allocated and ends up in the registry, hence the size of 1 after it; when
    // allocation is refused, the read fails and nothing is registered.
    const Case cases[] = {
        {"located", 1, true, false, 1, 1},
        {"not located", 1, false, false, 0, 0},
        {"allocated", 0, false, false, 1, 1},
        {"allocation refused", 0, false, true, 0, 0},
    };
    for (const Way &way : kWays) {
        for (const Case &c : cases) {
            if (c.registered) shared("n1", "old");
            TestMachine::refuseAllocate(c.refuse);
            // This machine stays out of the registry, so the reader cannot find the sender's
            // object by its key. Its state "new" differs from the registered machine's "old",
            // which shows that the located machine itself was overwritten from the stream.
            auto *sentMachine = new TestMachine("n1");
            sentMachine->state = "new";
            MachineStatusList sent;
            sent.lookupByKey = c.lookupByKey;
            addEntry(sent, sentMachine)->message = "running";

            MachineStatusList local;
            // A peer at 99 sends no look-up value: the receiver keeps its own.
            local.lookupByKey = c.lookupByKey;
            std::string where = std::string(way.name) + ", " + c.name;
            EXPECT_EQ(readList(local, way, writeList(sent, way, 1)), c.result) << where;
            EXPECT_EQ(TestMachine::registry().size(), c.registeredAfter) << where;
            if (c.result) {
                ASSERT_EQ(local.associations.count(), 1) << where;
                Association *a = entry(local, 0);
                EXPECT_EQ(a->object, TestMachine::registry().find("n1")) << where;
                EXPECT_EQ(a->object->state, "new") << where;
                EXPECT_EQ(a->attribute->message, "running") << where;
                EXPECT_EQ(a->object->refCount(), 2) << where;  // registry + association
            } else {
                EXPECT_EQ(local.associations.count(), 0) << where;
            }
            // The switch is static and would outlast this case, so it is set back before the next
            // one.
            TestMachine::refuseAllocate(false);
            local.clearList();
            TestMachine::registry().clear();
        }
    }
}

// Mode-1 reads that rename the machines they name, against a walk of the
// list: repeated names, a machine located again by its registered name
// after a read renamed it (one object in two associations), and many reads
// over a few machines. Each received attribute goes into the association
// the key names or the one made for it.
TEST_F(AttributedListTest, ModeOneMatchesAsTheWalkWithRepeatedAndChangingNames) {
    struct Received {
        std::string key, name;
    };
    struct Case {
        const char *name;
        std::vector<std::string> registered;  // registry keys, also the first names
        std::vector<int> local;               // the local list, by registered machine
        std::vector<std::string> renamedFirst;  // names given before the read, by machine
        std::vector<Received> received;
    };
    // First case, traced: key a renames machine 0 to z. The second a matches no entry, so the
    // registry locates machine 0 again and a third entry is added; both its entries are now named
    // y. Key y hits the first of them and renames it x, b renames machine 1 to x, and the last x
    // again takes the first match, machine 0. The entries end with "read 4", "read 3" and "read
    // 1".
    std::vector<Case> cases = {
        {"renamed, then located again",
         {"a", "b"},
         {0, 1},
         {},
         {{"a", "z"}, {"a", "y"}, {"y", "x"}, {"b", "x"}, {"x", "w"}}},
        {"one name renamed away, then back",
         {"k0", "k1", "k2"},
         {0, 1, 2, 1},
         {"s", "s", "s"},
         {{"s", "a"}, {"s", "b"}, {"s", "s"}, {"s", "c"}, {"c", "s"}, {"b", "s"}, {"s", "e"},
          {"k0", "f"}}},
    };
    // The fixed seed gives the same sequence in every run, so a failure can be repeated. With 60
    // entries and 400 reads over 30 machines, repeated machines and shared names are certain.
    std::mt19937 random(11);
    Case many{"many", {}, {}, {}, {}};
    for (int i = 0; i < 30; ++i) many.registered.push_back(string::format("m%02d", i).c_str());
    auto pick = [&] { return many.registered[random() % many.registered.size()]; };
    for (int i = 0; i < 60; ++i) many.local.push_back(static_cast<int>(random() % 30));
    for (int i = 0; i < 400; ++i) many.received.push_back({pick(), pick()});
    cases.push_back(many);

    for (const Case &c : cases) {
        // The stream is written item by item, in the newest untagged order, so that an entry's key
        // can differ from the name inside its body. That difference is what renames a machine
        // while the list is being read.
        std::vector<char> bytes = writeRecord([&](ZqStream &s) {
            for (int flag : {1, 1}) ListRouting::writeInt(s, flag);  // look-up, mode 1
            for (size_t i = 0; i < c.received.size(); ++i) {
                ListRouting::writeStringElement(s, c.received[i].key.c_str());
                ListRouting::writeInt(s, TEST_TYPE_MACHINE);
                TestMachine m(c.received[i].name.c_str());
                TestStatus status;
                status.message = string::format("read %d", static_cast<int>(i));
                if (!m.routeFastPath(s) || !status.routeFastPath(s)) return 0;
            }
            return ListRouting::writeStringElement(s, ENDOFATTRIBUTEDLIST);
        });
        std::vector<TestMachine *> machines;
        for (size_t i = 0; i < c.registered.size(); ++i) {
            machines.push_back(shared(c.registered[i].c_str()));
            // Renaming after registration leaves the registry key as it was, so the machine no
            // longer matches by its name in the list but is still located under its first one.
            if (i < c.renamedFirst.size()) machines.back()->name = c.renamedFirst[i].c_str();
        }
        // The walk, on machine numbers, their names and the messages.
        std::vector<std::string> nameOf;
        for (TestMachine *m : machines) nameOf.push_back(m->name.c_str());
        std::vector<std::pair<int, std::string>> expected;
        MachineStatusList local;
        for (int m : c.local) {
            addEntry(local, machines[m]);
            expected.push_back({m, ""});
        }
        // This is the plain model the list is checked against: the first entry whose machine has
        // the key as its present name takes the status, else the registry's machine is appended.
        // Names are kept by machine and not by entry, so a rename shows in every entry of that
        // machine at once, as it does with shared objects.
        for (size_t i = 0; i < c.received.size(); ++i) {
            auto found = std::find_if(expected.begin(), expected.end(), [&](const auto &e) {
                return nameOf[e.first] == c.received[i].key;
            });
            if (found == expected.end()) {
                auto reg = std::find(c.registered.begin(), c.registered.end(), c.received[i].key);
                ASSERT_NE(reg, c.registered.end()) << c.name << ": the fixture locates every key";
                expected.push_back({static_cast<int>(reg - c.registered.begin()), ""});
                // The iterator is taken anew because push_back may have moved the vector's
                // storage.
                found = expected.end() - 1;
            }
            nameOf[found->first] = c.received[i].name;
            found->second = "read " + std::to_string(i);
        }
        ASSERT_EQ(readRecord(bytes, [&](ZqStream &s) { return local.routeFastPath(s); }), 1)
            << c.name;
        std::vector<std::pair<int, std::string>> got;
        for (auto *l = local.associations.firstLink(); l; l = l->next) {
            // Objects are matched by address, so a new machine that merely had the right name
            // would not pass.
            int m = static_cast<int>(std::find(machines.begin(), machines.end(), l->elem->object) -
                                     machines.begin());
            got.push_back({m, l->elem->attribute->message.c_str()});
            EXPECT_EQ(l->elem->object->name.c_str(), nameOf[m]) << c.name;
        }
        EXPECT_EQ(got, expected) << c.name;
        local.clearList();
        TestMachine::registry().clear();
    }
}

// A type without allocate fails on a key it cannot look up, except in mode
// 2, where the unmatched entry is read into temporaries and dropped.
TEST_F(AttributedListTest, ClusterListWithoutLookUpFailsOnTheFirstNewKey) {
    for (const Way &way : kWays) {
        for (int mode : {1, 2}) {
            // The new key c1 is sent before the known c2, so a failure on c1 comes before c2 is
            // reached and leaves the local value at 20. In mode 2 the read goes past c1 and sets
            // c2 to 2.
            TestCluster *c1 = TestCluster::registry().add("c1");
            TestCluster *c2 = TestCluster::registry().add("c2");
            ClusterList sent;
            sent.lookupByKey = 0;
            addEntry(sent, c1)->value = 1;
            addEntry(sent, c2)->value = 2;

            ClusterList local;
            local.lookupByKey = 0;
            addEntry(local, c2)->value = 20;
            std::string where = std::string(way.name) + " mode " + std::to_string(mode);
            EXPECT_EQ(readList(local, way, writeList(sent, way, mode)), mode == 2 ? 1 : 0) << where;
            ASSERT_EQ(local.associations.count(), 1) << where;
            // In mode 2 the stream stayed aligned: the matched entry after the
            // dropped one was decoded.
            EXPECT_EQ(local.associations.firstLink()->elem->attribute->value, mode == 2 ? 2 : 20)
                << where;
            sent.clearList();
            local.clearList();
            TestCluster::registry().clear();
        }
    }
}

TEST_F(AttributedListTest, ReceivedLookUpFlagReplacesTheListsOwn) {
    for (const Way &way : kWays) {
        MachineStatusList sent;
        sent.lookupByKey = 0;
        MachineStatusList local;
        ASSERT_EQ(readList(local, way, writeList(sent, way)), 1) << way.name;
        // The list starts with a flag of 1. A received 0 replaces it, but the peer at 99 sends no
        // flag, so there the 1 remains.
        EXPECT_EQ(local.lookupByKey, way.peer == 99 ? 1 : 0) << way.name;
    }
}

TEST_F(AttributedListTest, TaggedReadingRestoresTheStreamModeUntaggedKeepsTheReceivedOne) {
    for (const Way &way : kWays) {
        MachineStatusList sent;
        // Mode 0 is sent because it differs from the 1 that the tagged reader must put back; with
        // mode 1 a restored and a kept value would look the same.
        std::vector<char> bytes = writeList(sent, way, 0);
        MachineStatusList local;
        EXPECT_EQ(updateModeAfterReading(local, way, bytes), way.form == Form::Tagged ? 1 : 0)
            << way.name;
    }
}

// ------------------------------------------------------ membership, removal

TEST_F(AttributedListTest, AssociationsHoldOneReferenceEachAndReleaseAttributeFirst) {
    // Both traced types write into one vector, so the order of releases across the two can be
    // compared. Each notes its release before it calls the base, as the object may be gone after
    // that call.
    struct TracedStatus : TestStatus {
        int rel_ref(const char *label) override {
            trace().push_back("attribute");
            return TestStatus::rel_ref(label);
        }
        static std::vector<std::string> &trace() {
            static std::vector<std::string> t;
            return t;
        }
    };
    struct TracedMachine : TestMachine {
        using TestMachine::TestMachine;
        int rel_ref(const char *label) override {
            TracedStatus::trace().push_back("object");
            return TestMachine::rel_ref(label);
        }
    };
    auto *machine = new TracedMachine("n1");
    // This reference keeps the machine alive through clearList and the set's destructor, so its
    // count can still be read afterwards. With the two entries below it makes 3.
    machine->get_ref("holder");
    {
        AttributedSet<TracedMachine, TracedStatus> set;
        AttributedSet<TracedMachine, TracedStatus>::cursor_t c = nullptr;
        set.insert_last(machine, c);
        set.insert_last(machine, c);
        EXPECT_EQ(machine->refCount(), 3);
        EXPECT_EQ(c->elem->attribute->refCount(), 1);
        set.clearList();
        EXPECT_EQ(set.associations.count(), 0);
        // The two associations are released one after the other, each with its attribute before
        // its object, and not all attributes first.
        EXPECT_EQ(TracedStatus::trace(),
                  (std::vector<std::string>{"attribute", "object", "attribute", "object"}));
        // This entry is left in the set so that the end of the block has something to release. The
        // trace was compared before it, so the further releases do not disturb that check.
        set.insert_last(machine, c);
    }
    EXPECT_EQ(machine->refCount(), 1);  // the set's destructor released its association
    machine->rel_ref("holder");
}

// ------------------------------------------------------------ fetch, insert

TEST_F(AttributedListTest, FetchAndInsert) {
    MachineStatusList list;
    EXPECT_EQ(list.insert(ZQ_AttributedListLookupByKey, Element::allocate_int(0)), 1);
    EXPECT_EQ(list.lookupByKey, 0);
    // A specification of another list type is also answered with 1 but changes nothing: the flag
    // stays 0 although 1 was passed.
    EXPECT_EQ(list.insert(ZQ_ContextListLookupByKey, Element::allocate_int(1)), 1);
    EXPECT_EQ(list.lookupByKey, 0);
    ElementHolder value(list.fetch(ZQ_AttributedListLookupByKey));
    int v = -1;
    ASSERT_TRUE(value.get() && value->to_int(v));
    EXPECT_EQ(v, 0);

    LogCapture log(D::GENERAL);
    EXPECT_EQ(list.fetch(ZQ_AttributedListBody), nullptr);
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    std::string prog = programName();
    // A backward search from position 0 can match only at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(lines[0].rfind(prog + ": ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("AttributedList"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" does not recognize specification ZQ_AttributedListBody(2001)\n"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find(": 7628-568 "), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find(" is returning a NULL element for specification "
                            "ZQ_AttributedListBody(2001)\n"),
              std::string::npos)
        << lines[1];
}

TEST_F(AttributedListTest, TruncatedInputKeepsTheAssociationsAddedBefore) {
    for (const Way &way : kWays) {
        TestMachine *n1 = shared("n1");
        TestMachine *n2 = shared("n2");
        MachineStatusList sent;
        addEntry(sent, n1);
        addEntry(sent, n2);
        std::vector<char> bytes = writeList(sent, way);
        // The tagged form has more behind its last entry, the end string and the end of the
        // context, so more is cut from it. How much of n2 survives depends on the form, so below
        // the count must only be at least 1, while n1, which lies before the cut, must be
        // complete.
        bytes.resize(bytes.size() - (way.form == Form::Tagged ? 40 : 10));
        MachineStatusList local;
        EXPECT_EQ(readList(local, way, bytes), 0) << way.name;
        ASSERT_GE(local.associations.count(), 1) << way.name;
        EXPECT_EQ(entry(local, 0)->object, n1) << way.name;
        sent.clearList();
        local.clearList();
        TestMachine::registry().clear();
    }
}

}  // namespace
