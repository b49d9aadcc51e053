/*
 * Checks that a machine records which of its fields changed, travels whole through both stream
 * forms, and lives as long as the registry or another holder refers to it. One table pairs each
 * setter with its field code and a test of the stored value; it drives the setter tests and also
 * fills and verifies the machines sent through the streams, so a new entry extends both. The
 * registry, the default record and the factory are static and shared by the whole process. The
 * tests therefore use machine names of their own, remove what they register, and set the record
 * and the factory back to null.
 */
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/config/ConfigValue.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/model/FieldValue.h"
#include "runtime/model/ZqMachine.h"
#include "runtime/model/test/ModelTestSupport.h"

using model_test::CapturedLog;
using model_test::decodeRecord;
using model_test::encodeRecord;

namespace {

// A start of 25100 and a length of 50 cover 25100 to 25149, so the cases sit on both sides of each
// end. The extreme integers are there because subtracting the start from INT_MIN does not fit an
// int, and a wrapped result must not land inside the range.
TEST(BitVectorTest, RecordsOnlyCodesInsideItsRange) {
    BitVector bits(25100, 50);
    struct Case {
        int code;
        bool inside;
    } cases[] = {
        {25099, false},   {25100, true},    {25149, true}, {25150, false},
        {INT_MIN, false}, {INT_MAX, false}, {0, false},
    };
    for (const Case &c : cases) {
        // set reports whether the code was inside the range, and test then has to agree. A code
        // outside is refused and leaves no bit behind.
        EXPECT_EQ(bits.set(c.code), c.inside) << c.code;
        EXPECT_EQ(bits.test(c.code), c.inside) << c.code;
    }
    // Of the seven cases just the two at the inner edges were recorded, and codes() gives them
    // back as field codes, not as offsets from the start.
    EXPECT_EQ(bits.count(), 2);
    EXPECT_EQ(bits.codes(), (std::vector<int>{25100, 25149}));
    EXPECT_TRUE(bits.clear(25100));
    EXPECT_FALSE(bits.test(25100));
    bits.clearAll();
    EXPECT_EQ(bits.count(), 0);
}

// With no room at all, even the start code is outside. A negative length counts as 0, so it gives
// an empty range too.
TEST(BitVectorTest, EmptyRangeRecordsNothing) {
    BitVector bits(10, 0);
    EXPECT_FALSE(bits.set(10));
    BitVector negative(10, -5);
    EXPECT_EQ(negative.length(), 0);
    EXPECT_FALSE(negative.set(10));
}

// One setter of the machine: a call with a value different from the
// default and a check that it was stored.
struct SetterCase {
    const char *name;
    // The code is written as a number and not as its named constant, so a constant that is
    // renumbered fails the tests.
    int code;
    // The value must differ from the default: an equal one records nothing, and the tests that
    // expect the code would fail.
    std::function<void(ZqMachine &)> setNew;
    std::function<bool(const ZqMachine &)> holdsNew;
};

// Each entry must have a code of its own that a new machine's range covers, and must touch no
// other field. It must also be a field that both stream forms carry, since the routing tests fill
// a machine from this table and expect as many recorded changes as there are entries.
std::vector<SetterCase> setterTable() {
    // The long text lives on the heap, so that the equal-value case compares
    // two distinct buffers.
    static const char *const text = "a text longer than the twenty-three inline characters";
    return {
        {"architecture", 25005, [](ZqMachine &m) { m.set_architecture(string(text)); },
         [](const ZqMachine &m) { return m.architecture() == text; }},
        {"custom_metric", 25011, [](ZqMachine &m) { m.set_custom_metric(7); },
         [](const ZqMachine &m) { return m.custom_metric() == 7; }},
        {"disk", 25013, [](ZqMachine &m) { m.set_disk(1LL << 40); },
         [](const ZqMachine &m) { return m.disk() == (1LL << 40); }},
        {"keyboard_idle", 25028, [](ZqMachine &m) { m.set_keyboard_idle(30); },
         [](const ZqMachine &m) { return m.keyboard_idle() == 30; }},
        {"load_average", 25030, [](ZqMachine &m) { m.set_load_average(1.25); },
         [](const ZqMachine &m) { return m.load_average() == 1.25; }},
        {"tmp", 25036, [](ZqMachine &m) { m.set_tmp(5000000000LL); },
         [](const ZqMachine &m) { return m.tmp() == 5000000000LL; }},
        {"master_node_exclusive", 25040, [](ZqMachine &m) { m.set_master_node_exclusive(1); },
         [](const ZqMachine &m) { return m.master_node_exclusive() == 1; }},
        {"opsys", 25053, [](ZqMachine &m) { m.set_opsys("Linux"); },
         [](const ZqMachine &m) { return m.opsys() == "Linux"; }},
        {"startd_configtime", 25082, [](ZqMachine &m) { m.set_startd_configtime(99); },
         [](const ZqMachine &m) { return m.startd_configtime() == 99; }},
        {"startd_running", 25085, [](ZqMachine &m) { m.set_startd_running(1); },
         [](const ZqMachine &m) { return m.startd_running() == 1; }},
        {"startd_enteredstate", 25089, [](ZqMachine &m) { m.set_startd_enteredstate(123); },
         [](const ZqMachine &m) { return m.startd_enteredstate() == 123; }},
        {"startd_state", 25090, [](ZqMachine &m) { m.set_startd_state("Busy"); },
         [](const ZqMachine &m) { return m.startd_state() == "Busy"; }},
        {"pages_paged_in", 25115, [](ZqMachine &m) { m.set_pages_paged_in(-4); },
         [](const ZqMachine &m) { return m.pages_paged_in() == -4; }},
        {"pages_paged_out", 25116, [](ZqMachine &m) { m.set_pages_paged_out(5); },
         [](const ZqMachine &m) { return m.pages_paged_out() == 5; }},
        {"pages_freed", 25117, [](ZqMachine &m) { m.set_pages_freed(6); },
         [](const ZqMachine &m) { return m.pages_freed() == 6; }},
        {"pages_scanned", 25118, [](ZqMachine &m) { m.set_pages_scanned(7); },
         [](const ZqMachine &m) { return m.pages_scanned() == 7; }},
        {"free_real_memory", 25119, [](ZqMachine &m) { m.set_free_real_memory(8); },
         [](const ZqMachine &m) { return m.free_real_memory() == 8; }},
        {"hierarchical_level_delay", 25131,
         [](ZqMachine &m) { m.set_hierarchical_level_delay(0.5); },
         [](const ZqMachine &m) { return m.hierarchical_level_delay() == 0.5; }},
        {"large_page_free", 25135, [](ZqMachine &m) { m.set_large_page_free(9); },
         [](const ZqMachine &m) { return m.large_page_free() == 9; }},
        {"startd_microsec_time", 25148, [](ZqMachine &m) { m.set_startd_microsec_time(10); },
         [](const ZqMachine &m) { return m.startd_microsec_time() == 10; }},
        {"aliases", 25004,
         [](ZqMachine &m) {
             // Every call builds a new list with new strings, so the equal-value test compares
             // contents and not shared buffers.
             m.set_aliases({"n1", string(text)});
         },
         [](const ZqMachine &m) {
             return m.aliases() == std::vector<string>{"n1", string(text)};
         }},
        {"address", 25007, [](ZqMachine &m) { m.set_address("10.0.0.7"); },
         [](const ZqMachine &m) { return m.address() == "10.0.0.7"; }},
        {"public", 25008, [](ZqMachine &m) { m.set_public(1); },
         [](const ZqMachine &m) { return m.is_public() == 1; }},
        {"fenced", 25009, [](ZqMachine &m) { m.set_fenced(1); },
         [](const ZqMachine &m) { return m.fenced() == 1; }},
        {"cpus", 25010, [](ZqMachine &m) { m.set_cpus(64); },
         [](const ZqMachine &m) { return m.get_cpus() == 64; }},
        {"machine_group", 25017, [](ZqMachine &m) { m.set_machine_group("mg"); },
         [](const ZqMachine &m) { return m.machine_group() == "mg"; }},
        {"schedd_state", 25020, [](ZqMachine &m) { m.set_schedd_state(2); },
         [](const ZqMachine &m) { return m.schedd_state() == 2; }},
        {"all_resources", 25021, [](ZqMachine &m) { m.set_all_resources(1); },
         [](const ZqMachine &m) { return m.all_resources() == 1; }},
        {"machine_speed", 25035, [](ZqMachine &m) { m.set_machine_speed(2.5); },
         [](const ZqMachine &m) { return m.machine_speed() == 2.5; }},
        {"real_memory", 25059, [](ZqMachine &m) { m.set_real_memory(1LL << 34); },
         [](const ZqMachine &m) { return m.get_real_memory() == (1LL << 34); }},
        {"subnet", 25098, [](ZqMachine &m) { m.set_subnet("10.0.0"); },
         [](const ZqMachine &m) { return m.subnet() == "10.0.0"; }},
        {"swap_space", 25099, [](ZqMachine &m) { m.set_swap_space(4096); },
         [](const ZqMachine &m) { return m.get_swap_space() == 4096; }},
        {"large_page_size", 25134, [](ZqMachine &m) { m.set_large_page_size(2097152); },
         [](const ZqMachine &m) { return m.large_page_size() == 2097152; }},
        {"large_page_real_memory", 25137, [](ZqMachine &m) { m.set_large_page_real_memory(9); },
         [](const ZqMachine &m) { return m.large_page_real_memory() == 9; }},
        {"total_real_memory", 25138, [](ZqMachine &m) { m.set_total_real_memory(17); },
         [](const ZqMachine &m) { return m.get_total_real_memory() == 17; }},
        {"large_page_count", 25139, [](ZqMachine &m) { m.set_large_page_count(18); },
         [](const ZqMachine &m) { return m.large_page_count() == 18; }},
        {"rdma_count", 25150, [](ZqMachine &m) { m.set_rdma_count(3); },
         [](const ZqMachine &m) { return m.rdma_count() == 3; }},
    };
}

// Each entry gets a new machine, so the codes found are those of one setter. The whole list is
// compared, which also catches a setter that records a second field.
TEST(ZqMachineSetterTest, NewValueRecordsItsCodeOnceAndEqualValueNothing) {
    for (const SetterCase &c : setterTable()) {
        SCOPED_TRACE(c.name);
        ZqMachine m("m");
        c.setNew(m);
        EXPECT_TRUE(c.holdsNew(m));
        EXPECT_EQ(m.changedFields().codes(), std::vector<int>{c.code});
        // Setting it again records nothing new; after clearing, nothing at all.
        c.setNew(m);
        EXPECT_EQ(m.changedFields().count(), 1);
        // A code recorded twice would still count as 1, so the check above cannot tell whether the
        // second call recorded it. Clearing first can: any recording by the third call would raise
        // the count from 0.
        m.changedFields().clearAll();
        c.setNew(m);
        EXPECT_EQ(m.changedFields().count(), 0);
        EXPECT_TRUE(c.holdsNew(m));
    }
}

TEST(ZqMachineSetterTest, CodesOutsideTheRangeStoreButRecordNothing) {
    for (const SetterCase &c : setterTable()) {
        SCOPED_TRACE(c.name);
        ZqMachine m("m");
        // A range that ends right below the code, then one that starts right above it.
        m.changedFields().reset(c.code - 10, 10);
        c.setNew(m);
        EXPECT_TRUE(c.holdsNew(m));
        EXPECT_EQ(m.changedFields().count(), 0);
        ZqMachine n("n");
        // For code 25005 this range covers 25006 to 25015, while the one above covered 24995 to
        // 25004. The code is next to the range both times, and the value has to be stored
        // regardless.
        n.changedFields().reset(c.code + 1, 10);
        c.setNew(n);
        EXPECT_TRUE(c.holdsNew(n));
        EXPECT_EQ(n.changedFields().count(), 0);
    }
}

// The value is brought up to zero before it is compared with the stored one. From 0, a value of -3
// becomes 0 and is no change; from 2.5 the same -3 stores 0 and is recorded.
TEST(ZqMachineSetterTest, HierarchicalLevelDelayStoresZeroForValuesNotAboveZero) {
    struct Case {
        // This value goes through the same setter, so it has to be zero or above to be stored as
        // written.
        double before;
        double value;
        double stored;
        bool recorded;
    } cases[] = {
        {0, -3, 0, false}, {2.5, -3, 0, true},  {0, 0, 0, false},
        {2.5, 0, 0, true}, {0, 1.5, 1.5, true}, {1.5, 1.5, 1.5, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.before << " then " << c.value);
        ZqMachine m("m");
        m.set_hierarchical_level_delay(c.before);
        // Storing the starting value may itself have recorded the field, as 2.5 does, so the
        // record is emptied before the call under test.
        m.changedFields().clearAll();
        m.set_hierarchical_level_delay(c.value);
        EXPECT_EQ(m.hierarchical_level_delay(), c.stored);
        EXPECT_EQ(m.changedFields().test(ZQ_MachineHierarchicalLevelDelay), c.recorded);
    }
}

TEST(ZqMachineSetterTest, StringsCompareByText) {
    ZqMachine m("m");
    m.set_opsys(string("Linux"));
    m.changedFields().clearAll();
    // A separate string object with the same text must count as no change.
    string sameText("Linux");
    m.set_opsys(sameText);
    EXPECT_EQ(m.changedFields().count(), 0);
    // Case matters here, unlike in machine names and aliases, where answersTo ignores it.
    m.set_opsys("linux");
    EXPECT_TRUE(m.changedFields().test(ZQ_MachineOpsys));
}

// The codes are spelled as numbers, so that a change to a constant shows here and not first as a
// record another reader cannot take.
TEST(ZqMachineTest, TypeCodes) {
    ZqMachine m;
    EXPECT_EQ(m.type(), 17);
    EXPECT_EQ(m.sub_type(), 6);
    EXPECT_STREQ(m.type_name(), "ZqMachine");
    EXPECT_EQ(m.enableRoute(), 1);
}

TEST(ZqMachineTest, KeyAndMatchesUseTheName) {
    ZqMachine m("node1");
    // key() returns an element the caller has to release, which the holder does.
    ElementHolder key(m.key());
    EXPECT_TRUE(isStringElement(key.get(), "node1"));
    ElementHolder same(Element::allocate_string("node1"));
    ElementHolder other(Element::allocate_string("node2"));
    // An element that is not a text matches no machine, and neither does null; both give false.
    ElementHolder number(Element::allocate_int(0));
    EXPECT_TRUE(m.matches(same.get()));
    EXPECT_FALSE(m.matches(other.get()));
    EXPECT_FALSE(m.matches(number.get()));
    EXPECT_FALSE(m.matches(nullptr));
}

TEST(ZqMachineTest, StepListAppendsAndReplaces) {
    ZqMachine m("m");
    m.append_step("h.1.0");
    // The number in the middle is passed over and the texts around it are taken. Appending to a
    // list of one therefore gives 3 entries, not 4.
    ElementHolder list(
        Element::allocate_array({Element::allocate_string("h.2.0"), Element::allocate_int(5),
                                 Element::allocate_string("h.3.1")}));
    m.append_step_list(list.get());
    ASSERT_EQ(m.step_list().size(), 3);
    EXPECT_TRUE(m.step_list()[0] == "h.1.0");
    EXPECT_TRUE(m.step_list()[1] == "h.2.0");
    EXPECT_TRUE(m.step_list()[2] == "h.3.1");

    // Setting empties the list before it takes the new steps, so h.1.0 is gone and 2 remain.
    m.set_step_list(list.get());
    ASSERT_EQ(m.step_list().size(), 2);
    EXPECT_TRUE(m.step_list()[0] == "h.2.0");
    // Null empties the list when set.
    m.set_step_list(nullptr);
    EXPECT_EQ(m.step_list().size(), 0);
    // A lone string is not a list.
    ElementHolder lone(Element::allocate_string("h.9.9"));
    m.append_step_list(lone.get());
    EXPECT_EQ(m.step_list().size(), 0);
}

// Option 2 is a condition for both lines. Given that, the setter writes under either HEARTBEAT or
// GENERAL, but the getter under HEARTBEAT alone. Option 4 does not stand in for 2, and ALWAYS does
// not stand in for the two categories.
TEST(ZqMachineTest, HeartbeatTracesNeedPrinterOptionTwo) {
    struct Case {
        uint64_t flags;
        int options;
        bool setLine;
        bool getLine;
    } cases[] = {
        {D::HEARTBEAT, 2, true, true},
        {D::GENERAL, 2, true, false},
        {D::HEARTBEAT | D::GENERAL, 0, false, false},
        {D::HEARTBEAT, 4, false, false},
        {D::ALWAYS, 2, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.flags << " options " << c.options);
        ZqMachine m("hb1");
        // The capture has to exist before the setter runs and ends with the case, so lines from
        // one case are not seen by the next.
        CapturedLog log(c.flags, c.options);
        m.setMachineHeartbeatStatusValue(3);
        // This call is also what writes the getter's line that is looked for below, so it cannot
        // be dropped as a mere value check.
        EXPECT_EQ(m.machineHeartbeatStatusValue(), 3);
        EXPECT_EQ(log.has("void ZqMachine::setMachineHeartbeatStatusValue(int): hb1 heartbeat "
                          "state is set to  3\n"),
                  c.setLine);
        EXPECT_EQ(log.has("HB: int ZqMachine::machineHeartbeatStatusValue(): hb1 heartbeat "
                          "state is 3\n"),
                  c.getLine);
    }
}

TEST(ZqMachineTest, ReInitFollowsHybridTypesAndTheDefaultRecord) {
    // The default record is static, so it is cleared first. With none set, and with a type that is
    // not hybrid, reInit has nothing to start from and returns 0.
    ZqMachine::setDefaultRecord(nullptr);
    ZqMachine m("r1");
    EXPECT_EQ(m.reInit(), 0);

    auto *defaults = new ZqMachine("default");
    defaults->set_opsys("Linux");
    defaults->set_keyboard_idle(42);
    defaults->set_aliases({"default-alias"});
    defaults->set_address("10.9.9.9");
    ZqMachine::setDefaultRecord(defaults);
    // The machine already has the default's idle time of 42, so taking it over is no change. That
    // leaves the operating system as the one field reInit should record.
    m.set_keyboard_idle(42);
    m.set_aliases({"r1-alias"});
    // The setters above recorded their own changes, which would otherwise mix with those of
    // reInit.
    m.changedFields().clearAll();
    EXPECT_EQ(m.reInit(), 1);
    EXPECT_TRUE(m.name() == "r1");
    EXPECT_TRUE(m.opsys() == "Linux");
    // The names and the address stay the machine's own.
    EXPECT_EQ(m.aliases(), std::vector<string>{"r1-alias"});
    EXPECT_TRUE(m.address().empty());
    // Only the field that changed is recorded.
    EXPECT_EQ(m.changedFields().codes(), std::vector<int>{ZQ_MachineOpsys});
    ZqMachine::setDefaultRecord(nullptr);  // releases (and deletes) the record

    // A machine whose sub type is unknown until it is registered below.
    class Hybrid : public ZqMachine {
      public:
        int sub_type() const override { return 9876; }
    };
    Hybrid hybrid;
    // A registration lasts for the whole process. When the tests are repeated in one run the type
    // is already hybrid, and the first half of the check no longer applies.
    if (!ZqMachine::isHybridType(9876)) {
        EXPECT_EQ(hybrid.reInit(), 0);
    }
    ZqMachine::registerHybridType(9876);
    // The default record is null again by now, so the 1 comes from the registered type alone.
    EXPECT_EQ(hybrid.reInit(), 1);
}

// The count is followed through each call: adding, adding again and get_machine leave it at the
// registry's 1, while find_machine with 1 and locate each raise it to 2 for the caller, who has to
// give that reference back.
TEST(MachineRegistryTest, LookupsAndReferences) {
    ASSERT_EQ(Machine::get_machine("reg1"), nullptr);
    ZqMachine *m = Machine::add_machine("reg1");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->refCount(), 1);  // the registry's own
    EXPECT_EQ(Machine::add_machine("reg1"), m);
    EXPECT_EQ(Machine::get_machine("reg1"), m);
    EXPECT_EQ(m->refCount(), 1);
    // The second argument says whether the caller gets a reference. With 0 the pointer is borrowed
    // and holds just as long as the machine stays registered.
    EXPECT_EQ(Machine::find_machine("reg1", 0), m);
    EXPECT_EQ(m->refCount(), 1);
    EXPECT_EQ(Machine::find_machine("reg1", 1), m);
    EXPECT_EQ(m->refCount(), 2);
    m->rel_ref("test");

    ElementHolder key(Element::allocate_string("reg1"));
    EXPECT_EQ(Machine::locate(*key.get()), m);
    EXPECT_EQ(m->refCount(), 2);
    m->rel_ref("test");
    // Neither an unknown name nor a key that is not a text creates a machine; locate returns null
    // for both.
    ElementHolder unknown(Element::allocate_string("reg-unknown"));
    EXPECT_EQ(Machine::locate(*unknown.get()), nullptr);
    ElementHolder number(Element::allocate_int(1));
    EXPECT_EQ(Machine::locate(*number.get()), nullptr);

    // A registered machine keeps its name: it is its key.
    EXPECT_EQ(m->setName("other"), 0);
    // Setting the name it already has is accepted, since the key stays the same.
    EXPECT_EQ(m->setName("reg1"), 1);

    // The registry's reference is the last one: removing deletes.
    EXPECT_EQ(Machine::remove_machine("reg1"), 1);
    EXPECT_EQ(Machine::get_machine("reg1"), nullptr);
    EXPECT_EQ(Machine::remove_machine("reg1"), 0);
}

TEST(MachineRegistryTest, ConcurrentAddsRegisterOneMachine) {
    constexpr int kThreads = 8;
    // Each thread writes a slot of its own and the slots are read after all the joins, so the
    // array needs no lock.
    ZqMachine *seen[kThreads] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&seen, i] { seen[i] = Machine::add_machine("reg-race"); });
    for (std::thread &t : threads) t.join();
    ZqMachine *m = Machine::get_machine("reg-race");
    ASSERT_NE(m, nullptr);
    for (ZqMachine *s : seen) EXPECT_EQ(s, m);
    // The seven threads that found the machine already there must not leave references behind; the
    // registry's is the one that remains.
    EXPECT_EQ(m->refCount(), 1);
    Machine::remove_machine("reg-race");
}

TEST(MachineRegistryTest, RemovedMachineLivesWhileReferenced) {
    ZqMachine *m = Machine::add_machine("reg2");
    // This raises the count to 2. Removal then drops the registry's reference and leaves 1, so the
    // machine stays usable until the holder lets go.
    m->get_ref("holder");
    EXPECT_EQ(Machine::remove_machine("reg2"), 1);
    EXPECT_EQ(m->refCount(), 1);
    // Once out of the registry the name is no longer a key, so the rename that is refused for a
    // registered machine succeeds.
    EXPECT_EQ(m->setName("reg2-renamed"), 1);
    m->rel_ref("holder");
}

TEST(MachineRegistryTest, AllocateMakesUnregisteredMachines) {
    ElementHolder key(Element::allocate_string("alloc1"));
    ZqMachine *m = Machine::allocate(*key.get());
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->name() == "alloc1");
    // An allocated machine starts without any reference, unlike a registered one. Its caller has
    // to take one, or deallocate it.
    EXPECT_EQ(m->refCount(), 0);
    EXPECT_EQ(Machine::get_machine("alloc1"), nullptr);
    m->get_ref("holder");
    m->rel_ref("holder");  // deletes
    ElementHolder number(Element::allocate_int(1));
    // A key that is not a text names no machine, so nothing is made.
    EXPECT_EQ(Machine::allocate(*number.get()), nullptr);
}

// A subclass with no behaviour of its own, there so that a dynamic_cast can tell which machines
// came from the factory. create returns the base type because it is stored in the factory pointer.
class DaemonMachine : public ZqMachine {
  public:
    static ZqMachine *create() { return new DaemonMachine; }
};

// Three ways lead to a new machine: registering it, allocating it from a key, and allocating a
// context by type code. All of them have to go through the factory.
TEST(MachineRegistryTest, FactoryMakesEveryMachine) {
    Machine::_allocFcn = &DaemonMachine::create;
    ZqMachine *registered = Machine::add_machine("fac1");
    ElementHolder key(Element::allocate_string("fac2"));
    ZqMachine *allocated = Machine::allocate(*key.get());
    Context *decoded = Context::allocate_context(ZQ_TYPE_MACHINE);
    // The factory is static, so it is taken out as soon as the three machines exist; otherwise
    // later tests would get this class too.
    Machine::_allocFcn = nullptr;
    EXPECT_NE(dynamic_cast<DaemonMachine *>(registered), nullptr);
    EXPECT_NE(dynamic_cast<DaemonMachine *>(allocated), nullptr);
    EXPECT_NE(dynamic_cast<DaemonMachine *>(decoded), nullptr);
    Machine::remove_machine("fac1");
    // These two were never registered and hold no reference, so they are deallocated directly,
    // while the first one goes with its removal from the registry.
    allocated->deallocate();
    decoded->deallocate();
}

TEST(MachineRefTraceTest, TracesNeedBothCategories) {
    struct Case {
        uint64_t flags;
        bool traced;
    } cases[] = {
        {D::REFCOUNT | D::MACHINE, true},
        {D::REFCOUNT, false},
        {D::MACHINE, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.flags);
        CapturedLog log(c.flags);
        // At 33 characters the name is past the 23 that fit inline, so its buffer is freed with
        // the machine. A last trace that read the name from the machine would read freed memory.
        auto *m = new ZqMachine("a-machine-name-longer-than-inline");
        EXPECT_EQ(m->get_ref("holder"), 1);
        // A null label is allowed and appears as NULL in the trace.
        EXPECT_EQ(m->get_ref(nullptr), 2);
        EXPECT_EQ(m->rel_ref(nullptr), 1);
        // The last release deletes; the trace names the machine from a copy.
        EXPECT_EQ(m->rel_ref("holder"), 0);
        std::vector<std::string> expected = {
            "+REF(MACHINE): a-machine-name-longer-than-inline: count incremented to 1, label "
            "holder.\n",
            "+REF(MACHINE): a-machine-name-longer-than-inline: count incremented to 2, label "
            "NULL.\n",
            "-REF(MACHINE): a-machine-name-longer-than-inline: count decremented to 1, label "
            "NULL.\n",
            "-REF(MACHINE): a-machine-name-longer-than-inline: count decremented to 0, label "
            "holder.\n",
        };
        // The whole list is compared, so an extra, missing or misplaced line fails as well. With
        // one category missing there must be no line at all, though the counts above change just
        // the same.
        EXPECT_EQ(log.lines(), c.traced ? expected : std::vector<std::string>{});
    }
}

// A machine with every routed field set away from its default.
void fillMachine(ZqMachine &m) {
    for (const SetterCase &c : setterTable()) c.setNew(m);
}

// Each miss is reported with its setter's name and the loop goes on, so one run shows all the
// fields a form has lost.
void expectFilled(const ZqMachine &m) {
    for (const SetterCase &c : setterTable()) EXPECT_TRUE(c.holdsNew(m)) << c.name;
}

TEST(ZqMachineRoutingTest, TaggedFormRoundTrips) {
    ZqMachine m("route1");
    fillMachine(m);
    std::vector<char> bytes = encodeRecord([&](ZqStream &s) { return m.route(s); });

    Element *decoded = nullptr;
    ASSERT_TRUE(
        decodeRecord(bytes, [&](ZqStream &s) { return Element::route_decode(s, decoded); }));
    auto *copy = dynamic_cast<ZqMachine *>(decoded);
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(copy->name() == "route1");
    expectFilled(*copy);
    // Every field the reader took is recorded as changed.
    EXPECT_EQ(copy->changedFields().count(), static_cast<int>(setterTable().size()));
    // The decoded machine has no holder and no reference, so the test has to release it.
    copy->deallocate();
}

TEST(ZqMachineRoutingTest, UntaggedFormRoundTrips) {
    ZqMachine m("route2");
    fillMachine(m);
    std::vector<char> bytes = encodeRecord([&](ZqStream &s) { return m.routeFastPath(s); });
    // The untagged form reads into a machine that already exists. It is made without a name, so
    // the name found below must have come from the record.
    ZqMachine copy;
    ASSERT_TRUE(decodeRecord(bytes, [&](ZqStream &s) { return copy.routeFastPath(s); }));
    EXPECT_TRUE(copy.name() == "route2");
    expectFilled(copy);
}

TEST(ZqMachineRoutingTest, TruncatedRecordsFail) {
    ZqMachine m("route3");
    fillMachine(m);
    model_test::expectTruncationsFail(m);
}

// The result of insert tells a reader whether to go on. A value of the wrong kind gives 0 and
// fails the read; an unknown code gives 1 although its value is dropped, so a record with a field
// this class lacks can still be read.
TEST(ZqMachineRoutingTest, WrongValueKindFailsTheRead) {
    ZqMachine m("kind1");
    // A number where a text belongs, and a text where a number belongs.
    EXPECT_EQ(m.insert(ZQ_MachineArchitecture, Element::allocate_int(3)), 0);
    // The text "3" is refused although it spells a number: text is not converted for a numeric
    // field.
    EXPECT_EQ(m.insert(ZQ_MachineDisk, Element::allocate_string("3")), 0);
    // A refused value must not mark its field as changed.
    EXPECT_EQ(m.changedFields().count(), 0);
    // Fields the machine does not know are dropped.
    EXPECT_EQ(m.insert(ZQ_Specification(25002), Element::allocate_int(3)), 1);
    EXPECT_EQ(m.insert(ZQ_MachineDisk, Element::allocate_int64(77)), 1);
    EXPECT_EQ(m.disk(), 77);
}

// Unlike the setters in the table, this one does not compare the new list with the old, so setting
// an equal list records the field again.
TEST(ZqMachineTest, TheFeatureListIsRecordedEvenWhenUnchanged) {
    ZqMachine m("m");
    ElementHolder list(Element::allocate_array(
        {Element::allocate_string("fast"), Element::allocate_string("gpu")}));
    m.set_feature_list(list.get());
    EXPECT_EQ(m.feature_list(), (std::vector<string>{"fast", "gpu"}));
    m.changedFields().clearAll();
    m.set_feature_list(list.get());
    EXPECT_TRUE(m.changedFields().test(ZQ_MachineFeatures));
    m.set_feature_list(nullptr);
    EXPECT_TRUE(m.feature_list().empty());
    // A list holding something other than texts leaves the list empty.
    ElementHolder bad(Element::allocate_array({Element::allocate_int(1)}));
    // The list is filled again first because the null above emptied it; otherwise the check for an
    // empty list would pass without the bad one doing anything.
    m.set_feature_list(list.get());
    m.set_feature_list(bad.get());
    EXPECT_TRUE(m.feature_list().empty());
}

TEST(ZqMachineTest, NamesAliasesAndResources) {
    ZqMachine m("node1.example");
    m.set_aliases({"n1", "Node-One"});
    // The machine answers to its own name and to each alias, whatever the case: "node-one" finds
    // the alias "Node-One".
    for (const char *name : {"node1.example", "NODE1.EXAMPLE", "n1", "node-one"})
        EXPECT_TRUE(m.answersTo(name)) << name;
    EXPECT_FALSE(m.answersTo("node2.example"));
    EXPECT_EQ(Machine::nameCompare("A.b", "a.B"), 0);
    EXPECT_NE(Machine::nameCompare("a", "b"), 0);
    // A new resource starts with its current amount equal to the initial one, here 8. A name that
    // was not added gives null.
    m.resources().append(new ZqResource("ConsumableCpus", 8));
    ASSERT_NE(m.resource("ConsumableCpus"), nullptr);
    EXPECT_EQ(m.resource("ConsumableCpus")->current, 8);
    EXPECT_EQ(m.resource("ConsumableMemory"), nullptr);
}

// The counts are compared for equality. The global one is read and not assumed, since its value
// depends on what ran earlier in the process.
TEST(ZqMachineTest, CurrentWhileItsCountIsTheConfigurationCount) {
    ZqMachine m("m");
    int now = ZqConfig::global_config_count.load();
    m.setConfigCount(now);
    EXPECT_TRUE(m.isCurrent());
    m.setConfigCount(now - 1);
    EXPECT_FALSE(m.isCurrent());
    EXPECT_EQ(m.configCount(), now - 1);
}

// Current (12) differs from initial (16), so a form that swapped the two, or rebuilt one from the
// other, would show. The adapters have different sub types for the same reason.
void fillParts(ZqMachine &m) {
    auto *adapter = new ZqAdapter(ConfigType::SWITCH_ADAPTER, "ib0");
    ConfigValue address(ValueKind::String);
    address.setText("192.168.1.5");
    adapter->setValue(Kw::INTERFACE_ADDRESS, address);
    m.adapters().append(adapter);
    m.adapters().append(new ZqAdapter(ConfigType::ADAPTER, "eth0"));
    auto *cpus = new ZqResource("ConsumableCpus", 16);
    cpus->current = 12;
    cpus->flags = ZqResource::ALL | ZqResource::CHANGED;
    m.resources().append(cpus);
}

void expectParts(ZqMachine &m) {
    ASSERT_EQ(m.adapters().count(), 2);
    // The order of the adapters must survive too: ib0 was appended first and has to come out
    // first. The second adapter is covered by the count alone.
    ZqAdapter *first = m.adapters().first();
    EXPECT_EQ(first->sub_type(), ConfigType::SWITCH_ADAPTER);
    EXPECT_TRUE(first->name() == "ib0");
    EXPECT_TRUE(first->interfaceAddress() == "192.168.1.5");
    ZqResource *cpus = m.resource("ConsumableCpus");
    ASSERT_NE(cpus, nullptr);
    EXPECT_EQ(cpus->initial, 16);
    EXPECT_EQ(cpus->current, 12);
    EXPECT_EQ(cpus->flags, ZqResource::ALL | ZqResource::CHANGED);
}

TEST(ZqMachineRoutingTest, AdaptersAndResourcesTravelInBothForms) {
    ZqMachine m("parts1");
    fillMachine(m);
    fillParts(m);
    Element *decoded = nullptr;
    ASSERT_TRUE(decodeRecord(encodeRecord([&](ZqStream &s) { return m.route(s); }),
                             [&](ZqStream &s) { return Element::route_decode(s, decoded); }));
    // The holder takes the decoded machine before the next assertion, so a test that stops there
    // still releases it.
    ElementHolder tagged(decoded);
    auto *copy = dynamic_cast<ZqMachine *>(decoded);
    ASSERT_NE(copy, nullptr);
    expectFilled(*copy);
    expectParts(*copy);

    ZqMachine untagged;
    // This resource is not in the record, so finding it afterwards would mean that the read had
    // added to the list.
    untagged.resources().append(new ZqResource("stale", 1));
    ASSERT_TRUE(decodeRecord(encodeRecord([&](ZqStream &s) { return m.routeFastPath(s); }),
                             [&](ZqStream &s) { return untagged.routeFastPath(s); }));
    expectFilled(untagged);
    expectParts(untagged);
    EXPECT_EQ(untagged.resource("stale"), nullptr) << "reading replaces the lists";

    // With adapters and resources present, the cuts also fall inside nested parts, which the
    // earlier truncation test does not reach.
    model_test::expectTruncationsFail(m);
}

TEST(FieldValueTest, TextListsRoundTripAndRefuseHostileCounts) {
    // The empty text checks that an entry without characters keeps its place, and the long one
    // that a text beyond the inline buffer arrives whole.
    std::vector<string> texts{"a", "", "a text longer than the twenty-three inline characters"};
    std::vector<char> bytes = encodeRecord([&](ZqStream &s) { return routeValue(s, texts); });
    // The old entry must be gone after the read: the result is the three texts, not four.
    std::vector<string> copy{"stale"};
    ASSERT_TRUE(decodeRecord(bytes, [&](ZqStream &s) { return routeValue(s, copy); }));
    EXPECT_EQ(copy, texts);
    // The first two counts lie outside the permitted range, one below zero and one just above the
    // limit. The third is permitted, so its read fails on the missing texts.
    for (int count : {-1, kMaxFieldListItems + 1, 3}) {
        // A count with no texts behind it (3 runs into the end of the record).
        std::vector<char> hostile = encodeRecord([&](ZqStream &s) { return s.route(count); });
        // The list starts with an entry so that a read which cleared or resized it before failing
        // would be noticed.
        std::vector<string> out{"kept"};
        EXPECT_FALSE(decodeRecord(hostile, [&](ZqStream &s) { return routeValue(s, out); }))
            << count;
        EXPECT_EQ(out, std::vector<string>{"kept"}) << "a failed read leaves the list";
    }
}

}  // namespace
