#include "testing/TestContexts.h"

#include <atomic>

#include "runtime/model/FieldValue.h"
#include "runtime/stream/ZqStream.h"

namespace {
std::atomic<int> liveRecords{0};
std::atomic<bool> allocateRefused{false};

const string *textOfKey(Element &key) {
    if (key.type() != ZQ_TYPE_STRING) return nullptr;
    return &static_cast<StringElement &>(key).value;
}
}  // namespace

void registerTestContexts() {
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

TestRecord::~TestRecord() {
    --liveRecords;
    if (destroyed) *destroyed = true;
}

int TestRecord::liveCount() {
    return liveRecords.load();
}

const TestRecord::Fields &TestRecord::fieldList() {
    if (fields_.count == 0) fields_ = fields();
    return fields_;
}

int TestRecord::encode(ZqStream &s) {
    for (const Field &field : fieldList()) {
        if (!route_variable(s, static_cast<ZQ_Specification>(field.spec))) return 0;
    }
    return 1;
}

Element *TestRecord::fetch(ZQ_Specification spec) {
    for (const Field &field : fieldList()) {
        if (field.spec != spec) continue;
        if (auto *i = std::get_if<int *>(&field.value)) return Element::allocate_int(**i);
        if (auto *t = std::get_if<string *>(&field.value)) return Element::allocate_string(**t);
        return Element::allocate_int64(*std::get<int64_t *>(field.value));
    }
    return nullptr;
}

int TestRecord::insert(ZQ_Specification spec, Element *v) {
    ElementHolder value(v);
    if (!v) return 1;
    for (const Field &field : fieldList()) {
        if (field.spec != spec) continue;
        if (auto *i = std::get_if<int *>(&field.value)) return v->to_int(**i);
        if (auto *t = std::get_if<string *>(&field.value)) {
            if (v->type() != ZQ_TYPE_STRING) return 0;
            v->to_string(**t);
            return 1;
        }
        return v->to_int64(*std::get<int64_t *>(field.value));
    }
    return 1;  // a field this record does not know is dropped
}

int TestRecord::encodeField(ZqStream &s, ZQ_Specification spec) {
    for (const Field &field : fieldList()) {
        if (field.spec != spec) continue;
        int tag = spec;
        return s.route(tag) &&
               std::visit([&s](auto *p) { return writeFieldElement(s, *p); }, field.value);
    }
    return -1;
}

int TestRecord::decodeField(ZQ_Specification spec, ZqStream &s) {
    for (const Field &field : fieldList()) {
        if (field.spec != spec) continue;
        return std::visit([&s](auto *p) { return readFieldElement(s, *p); }, field.value);
    }
    return -1;
}

int TestRecord::routeFastPath(ZqStream &s) {
    for (const Field &field : fieldList()) {
        int ok = std::visit([&s](auto *p) { return s.route(*p); }, field.value);
        if (!ok) return 0;
    }
    return 1;
}

TestItem::TestItem(const string &itemId, int itemCount) : id(itemId), count(itemCount) {}
TestItem::~TestItem() = default;

TestRecord::Fields TestItem::fields() {
    return {{TEST_ItemId, &id},
            {TEST_ItemCount, &count},
            {TEST_ItemNote, &note},
            {TEST_ItemSize, &size}};
}

int TestItem::encode(ZqStream &s) {
    if (!TestRecord::encode(s)) return 0;
    int tag = TEST_ItemChildren;
    return s.route(tag) && children.route(s);
}

int TestItem::decode(ZQ_Specification spec, ZqStream &s) {
    if (spec == TEST_ItemChildren) return children.route(s);
    return TestRecord::decode(spec, s);
}

int TestItem::routeFastPath(ZqStream &s) {
    return TestRecord::routeFastPath(s) && children.routeFastPath(s);
}

TestMachine::TestMachine(const string &machineName) : name(machineName) {}
TestMachine::~TestMachine() = default;

TestRecord::Fields TestMachine::fields() {
    return {{TEST_MachineName, &name}, {TEST_MachineState, &state}, {TEST_MachineLoad, &load}};
}

TestRegistry<TestMachine> &TestMachine::registry() {
    static TestRegistry<TestMachine> machines;
    return machines;
}

TestMachine *TestMachine::locate(Element &key) {
    const string *name = textOfKey(key);
    TestMachine *found = name ? registry().find(*name) : nullptr;
    if (found) found->get_ref("TestMachine::locate");
    return found;
}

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

TestRecord::Fields TestCluster::fields() {
    return {{TEST_ClusterName, &name}, {TEST_ClusterRegion, &region}};
}

TestRegistry<TestCluster> &TestCluster::registry() {
    static TestRegistry<TestCluster> clusters;
    return clusters;
}

TestCluster *TestCluster::locate(Element &key) {
    const string *name = textOfKey(key);
    TestCluster *found = name ? registry().find(*name) : nullptr;
    if (found) found->get_ref("TestCluster::locate");
    return found;
}

TestStatus::TestStatus() = default;
TestStatus::~TestStatus() = default;

TestRecord::Fields TestStatus::fields() {
    return {{TEST_StatusState, &state}, {TEST_StatusMessage, &message}, {TEST_StatusUsage, &usage}};
}

TestScaleAttribute::TestScaleAttribute(const string &clusterName, int v)
    : cluster(clusterName), value(v) {}
TestScaleAttribute::~TestScaleAttribute() = default;

TestRecord::Fields TestScaleAttribute::fields() {
    return {{TEST_ScaleCluster, &cluster}, {TEST_ScaleValue, &value}};
}
