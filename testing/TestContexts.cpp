/*
 * Implements test records whose plain fields are described by one table per class, holding code,
 * kind and offset. TestRecord walks or searches that table to encode, fetch, insert and route, and
 * withField turns an entry into a typed reference inside the current record. TestItem adds its
 * nested children by hand around these base methods. TestMachine and TestCluster also look up
 * shared objects by name in a registry. registerTestContexts makes the types known to
 * ContextFactory, so it has to run before the factory is asked for one.
 */
#include "testing/TestContexts.h"

#include <atomic>

#include "runtime/model/FieldValue.h"
#include "runtime/stream/ZqStream.h"

namespace {
std::atomic<int> liveRecords{0};
// Shared by the whole process: once set, TestMachine::allocate answers null until a test clears it
// again.
std::atomic<bool> allocateRefused{false};

// The cast is valid only after the type check. The result points into the key, so it must not be
// used after the key is gone.
const string *textOfKey(Element &key) {
    if (key.type() != ZQ_TYPE_STRING) return nullptr;
    return &static_cast<StringElement &>(key).value;
}
}  // namespace

void registerTestContexts() {
    // call_once lets repeated or concurrent calls register just once, and a caller that arrives
    // during the first run waits until it is done.
    static std::once_flag once;
    std::call_once(once, [] {
        ContextFactory::add_context_allocator(TEST_TYPE_ITEM, [] { return new TestItem(); });
        ContextFactory::add_context_allocator(TEST_TYPE_MACHINE, [] { return new TestMachine(); });
        ContextFactory::add_context_allocator(TEST_TYPE_STATUS, [] { return new TestStatus(); });
        ContextFactory::add_context_allocator(TEST_TYPE_CLUSTER, [] { return new TestCluster(); });
        ContextFactory::add_context_allocator(TEST_TYPE_SCALE_ATTRIBUTE,
                                              [] { return new TestScaleAttribute(); });
        register_type_name(TEST_TYPE_ITEM, "TestItem");
        register_type_name(TEST_TYPE_MACHINE, "TestMachine");
        register_type_name(TEST_TYPE_STATUS, "TestStatus");
        register_type_name(TEST_TYPE_CLUSTER, "TestCluster");
        register_type_name(TEST_TYPE_SCALE_ATTRIBUTE, "TestScaleAttribute");
        const std::pair<int, const char *> names[] = {
            {TEST_ItemId, "TEST_ItemId"},
            {TEST_ItemCount, "TEST_ItemCount"},
            {TEST_ItemNote, "TEST_ItemNote"},
            {TEST_ItemSize, "TEST_ItemSize"},
            {TEST_ItemChildren, "TEST_ItemChildren"},
            {TEST_MachineName, "TEST_MachineName"},
            {TEST_MachineState, "TEST_MachineState"},
            {TEST_MachineLoad, "TEST_MachineLoad"},
            {TEST_StatusState, "TEST_StatusState"},
            {TEST_StatusMessage, "TEST_StatusMessage"},
            {TEST_StatusUsage, "TEST_StatusUsage"},
            {TEST_ClusterName, "TEST_ClusterName"},
            {TEST_ClusterRegion, "TEST_ClusterRegion"},
            {TEST_ScaleCluster, "TEST_ScaleCluster"},
            {TEST_ScaleValue, "TEST_ScaleValue"},
        };
        for (const auto &[spec, name] : names) register_specification_name(spec, name);
    });
}

TestRecord::TestRecord() {
    ++liveRecords;
}

// The flag is written through a plain pointer, so the bool has to outlive the record. The members
// of the derived class are already destroyed at this point.
TestRecord::~TestRecord() {
    --liveRecords;
    if (destroyed) *destroyed = true;
}

int TestRecord::liveCount() {
    return liveRecords.load();
}

// A linear search is enough, as a table holds at most kMostFields entries. TEST_ItemChildren is in
// no table, so looking it up gives null.
const TestRecord::Field *TestRecord::fieldOf(ZQ_Specification spec) {
    for (const Field &field : fields())
        if (field.spec == spec) return &field;
    return nullptr;
}

// Routes the fields in table order and stops at the first failure. A derived class with more to
// send, such as TestItem, calls this first and then appends its own part.
int TestRecord::encode(ZqStream &s) {
    for (const Field &field : fields()) {
        if (!route_variable(s, static_cast<ZQ_Specification>(field.spec))) return 0;
    }
    return 1;
}

Element *TestRecord::fetch(ZQ_Specification spec) {
    const Field *field = fieldOf(spec);
    if (!field) return nullptr;
    // The lambda is instantiated for each storage type, so the field's kind picks the matching
    // element type. An int64_t lands in the last branch and keeps its full width.
    return withField(*field, []<class V>(V &value) -> Element * {
        if constexpr (std::is_same_v<V, int>)
            return Element::allocate_int(value);
        else if constexpr (std::is_same_v<V, string>)
            return Element::allocate_string(value);
        else
            return Element::allocate_int64(value);
    });
}

int TestRecord::insert(ZQ_Specification spec, Element *v) {
    // The holder is made before the first return, so it covers v on every path, also when the
    // field is dropped.
    ElementHolder value(v);
    const Field *field = fieldOf(spec);
    if (!v || !field) return 1;  // a field this record does not know is dropped
    return withField(*field, [v]<class V>(V &into) -> int {
        if constexpr (std::is_same_v<V, int>)
            return v->to_int(into);
        else if constexpr (std::is_same_v<V, string>) {
            // A text field takes string elements only: an int element gives 0 and leaves the field
            // as it was. For number fields, to_int and to_int64 decide.
            if (v->type() != ZQ_TYPE_STRING) return 0;
            v->to_string(into);
            return 1;
        } else
            return v->to_int64(into);
    });
}

// Returns -1 for a code that is not in the table, which keeps it apart from 0, a failed stream. A
// known field goes out as its code followed by its value: for count, 90102 and then the number.
int TestRecord::encodeField(ZqStream &s, ZQ_Specification spec) {
    const Field *field = fieldOf(spec);
    if (!field) return -1;
    int tag = spec;
    return s.route(tag) && withField(*field, [&s](auto &value) { return writeFieldElement(s, value); });
}

// The code arrives as an argument, so only the value is read here, the counterpart of what
// encodeField writes after the tag.
int TestRecord::decodeField(ZQ_Specification spec, ZqStream &s) {
    const Field *field = fieldOf(spec);
    if (!field) return -1;
    return withField(*field, [&s](auto &value) { return readFieldElement(s, value); });
}

// No codes are sent in this form, so position alone identifies a field. Both sides must use the
// same table order, and an added or moved entry changes the format.
int TestRecord::routeFastPath(ZqStream &s) {
    for (const Field &field : fields()) {
        if (!withField(field, [&s](auto &value) { return s.route(value); })) return 0;
    }
    return 1;
}

TestItem::TestItem(const string &itemId, int itemCount) : id(itemId), count(itemCount) {}
TestItem::~TestItem() = default;

// The table is built from the first record that asks and then serves all TestItem objects, since
// offsets count from the TestRecord part and withField adds them to its own record. This table is
// full with four fields; a fifth fails to compile until kMostFields is raised.
const TestRecord::Fields &TestItem::fields() {
    static const Fields table = fieldsOf(*this, testField(TEST_ItemId, &TestItem::id), testField(TEST_ItemCount, &TestItem::count), testField(TEST_ItemNote, &TestItem::note), testField(TEST_ItemSize, &TestItem::size));
    return table;
}

// children is a list, not one of the three kinds a table can describe, so its tag and contents are
// written here after the plain fields.
int TestItem::encode(ZqStream &s) {
    if (!TestRecord::encode(s)) return 0;
    int tag = TEST_ItemChildren;
    return s.route(tag) && children.route(s);
}

// The list's code must be caught before the base class sees it, because the table does not know
// it. children.route serves here for reading as it does in encode for writing.
int TestItem::decode(ZQ_Specification spec, ZqStream &s) {
    if (spec == TEST_ItemChildren) return children.route(s);
    return TestRecord::decode(spec, s);
}

// The children come last and without a tag, so the reader has to take them at the same place.
int TestItem::routeFastPath(ZqStream &s) {
    return TestRecord::routeFastPath(s) && children.routeFastPath(s);
}

TestMachine::TestMachine(const string &machineName) : name(machineName) {}
TestMachine::~TestMachine() = default;

const TestRecord::Fields &TestMachine::fields() {
    static const Fields table = fieldsOf(*this, testField(TEST_MachineName, &TestMachine::name), testField(TEST_MachineState, &TestMachine::state), testField(TEST_MachineLoad, &TestMachine::load));
    return table;
}

// Created on first use and kept until the program exits, when its destructor drops the registry's
// references.
TestRegistry<TestMachine> &TestMachine::registry() {
    static TestRegistry<TestMachine> machines;
    return machines;
}

// The registry's find takes no reference, so one is added here for the caller, who has to release
// it. A key that is not a string or an unknown name gives null and adds none.
TestMachine *TestMachine::locate(Element &key) {
    const string *name = textOfKey(key);
    TestMachine *found = name ? registry().find(*name) : nullptr;
    if (found) found->get_ref("TestMachine::locate");
    return found;
}

// For a name already registered, add deletes its new object and returns the existing machine.
// Unlike locate, this takes no reference for the caller; the one taken in add belongs to the
// registry.
TestMachine *TestMachine::allocate(Element &key) {
    const string *name = textOfKey(key);
    if (!name || allocateRefused.load()) return nullptr;
    return registry().add(*name);
}

void TestMachine::refuseAllocate(bool refuse) {
    allocateRefused = refuse;
}

TestCluster::TestCluster(const string &clusterName) : name(clusterName) {}
TestCluster::~TestCluster() = default;

const TestRecord::Fields &TestCluster::fields() {
    static const Fields table = fieldsOf(*this, testField(TEST_ClusterName, &TestCluster::name), testField(TEST_ClusterRegion, &TestCluster::region));
    return table;
}

TestRegistry<TestCluster> &TestCluster::registry() {
    static TestRegistry<TestCluster> clusters;
    return clusters;
}

// Follows the same reference rule as TestMachine::locate. There is no allocate for clusters, so an
// unknown name stays null until a test adds it to the registry.
TestCluster *TestCluster::locate(Element &key) {
    const string *name = textOfKey(key);
    TestCluster *found = name ? registry().find(*name) : nullptr;
    if (found) found->get_ref("TestCluster::locate");
    return found;
}

TestStatus::TestStatus() = default;
TestStatus::~TestStatus() = default;

// One field of each kind, so a single TestStatus passes through all three branches of withField.
const TestRecord::Fields &TestStatus::fields() {
    static const Fields table = fieldsOf(*this, testField(TEST_StatusState, &TestStatus::state), testField(TEST_StatusMessage, &TestStatus::message), testField(TEST_StatusUsage, &TestStatus::usage));
    return table;
}

TestScaleAttribute::TestScaleAttribute(const string &clusterName, int v)
    : cluster(clusterName), value(v) {}
TestScaleAttribute::~TestScaleAttribute() = default;

// The table holds only the data fields. The key is a constant 0 that is not stored in the record,
// so it has no entry here.
const TestRecord::Fields &TestScaleAttribute::fields() {
    static const Fields table = fieldsOf(*this, testField(TEST_ScaleCluster, &TestScaleAttribute::cluster), testField(TEST_ScaleValue, &TestScaleAttribute::value));
    return table;
}
