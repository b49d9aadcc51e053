// Small model objects for exercising the routable lists in tests, the
// round-trip demo and the benchmark:
//  - TestItem: a keyed record (id) with int, string and 64-bit fields and a
//    nested ContextList<TestItem> of children;
//  - TestMachine: a keyed record with static locate/allocate over a registry
//    of shared machines, as the runtime's machines have;
//  - TestCluster: a keyed record with locate only;
//  - TestStatus: an attribute record (the status of something on a machine);
//  - TestScaleAttribute: a record whose key never matches, so every one a
//    list receives is new.
// Each routes in the tagged form (specification-tagged fields) and in the
// untagged form (the fields in declaration order).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/ContextList.h"
#include "runtime/model/Context.h"

enum TestType : int {
    TEST_TYPE_ITEM = 901,
    TEST_TYPE_MACHINE = 902,
    TEST_TYPE_STATUS = 903,
    TEST_TYPE_CLUSTER = 904,
    TEST_TYPE_SCALE_ATTRIBUTE = 905,
};

// Field codes of the test types.
inline constexpr ZQ_Specification TEST_ItemId = static_cast<ZQ_Specification>(90101);
inline constexpr ZQ_Specification TEST_ItemCount = static_cast<ZQ_Specification>(90102);
inline constexpr ZQ_Specification TEST_ItemNote = static_cast<ZQ_Specification>(90103);
inline constexpr ZQ_Specification TEST_ItemSize = static_cast<ZQ_Specification>(90104);
inline constexpr ZQ_Specification TEST_ItemChildren = static_cast<ZQ_Specification>(90105);
inline constexpr ZQ_Specification TEST_MachineName = static_cast<ZQ_Specification>(90201);
inline constexpr ZQ_Specification TEST_MachineState = static_cast<ZQ_Specification>(90202);
inline constexpr ZQ_Specification TEST_MachineLoad = static_cast<ZQ_Specification>(90203);
inline constexpr ZQ_Specification TEST_StatusState = static_cast<ZQ_Specification>(90301);
inline constexpr ZQ_Specification TEST_StatusMessage = static_cast<ZQ_Specification>(90302);
inline constexpr ZQ_Specification TEST_StatusUsage = static_cast<ZQ_Specification>(90303);
inline constexpr ZQ_Specification TEST_ClusterName = static_cast<ZQ_Specification>(90401);
inline constexpr ZQ_Specification TEST_ClusterRegion = static_cast<ZQ_Specification>(90402);
inline constexpr ZQ_Specification TEST_ScaleCluster = static_cast<ZQ_Specification>(90501);
inline constexpr ZQ_Specification TEST_ScaleValue = static_cast<ZQ_Specification>(90502);

// Registers the allocators and names of the test types; safe to call often.
void registerTestContexts();

// A context whose fields are listed once (specification and storage); the
// tagged form, fetch/insert and the untagged form follow from the list.
class TestRecord : public Context {
public:
    TestRecord();
    ~TestRecord() override;

    int encode(ZqStream &s) override;
    using Context::fetch;
    Element *fetch(ZQ_Specification spec) override;
    int insert(ZQ_Specification spec, Element *v) override;
    int encodeField(ZqStream &s, ZQ_Specification spec) override;
    int decodeField(ZQ_Specification spec, ZqStream &s) override;
    int routeFastPath(ZqStream &s) override;

    // Writers route each element between these two; the counts let tests
    // check that every lock is released.
    void contextReadLock(ZqStream *) override { ++readLocks; }
    void contextUnLock(ZqStream *) override { ++unlocks; }
    int readLocks = 0;
    int unlocks = 0;

    // Set to true by the destructor when given.
    bool *destroyed = nullptr;

    // Test records alive in this process, for leak and deletion checks.
    static int liveCount();

protected:
    // A field of the record: its code, its kind and where it lies in the
    // record, so that one table serves every record of a class.
    enum class Kind { Int, Text, Int64 };
    struct Field {
        int spec;
        Kind kind;
        std::ptrdiff_t offset;  // from the TestRecord part of the record
    };
    static constexpr size_t kMostFields = 4;
    struct Fields {
        const Field *begin() const { return items.data(); }
        const Field *end() const { return items.data() + count; }
        void add(int spec, Kind kind, std::ptrdiff_t offset) { items[count++] = {spec, kind, offset}; }
        std::array<Field, kMostFields> items{};
        int count = 0;
    };
    // The table of a class, made from one of its records on the first call.
    template <class Self, class... Members>
    static Fields fieldsOf(Self &self, std::pair<int, Members Self::*>... members) {
        static_assert(sizeof...(Members) <= kMostFields, "more fields than a table holds");
        Fields table;
        (table.add(members.first, kindOf<Members>(), offsetIn(self, self.*(members.second))), ...);
        return table;
    }
    // The class's table; each class keeps one, made once.
    virtual const Fields &fields() = 0;

private:
    template <class M>
    static constexpr Kind kindOf() {
        if constexpr (std::is_same_v<M, int>)
            return Kind::Int;
        else if constexpr (std::is_same_v<M, string>)
            return Kind::Text;
        else {
            static_assert(std::is_same_v<M, int64_t>, "a field is an int, an int64_t or a string");
            return Kind::Int64;
        }
    }
    template <class Self, class M>
    static std::ptrdiff_t offsetIn(Self &self, M &member) {
        return reinterpret_cast<char *>(&member) -
               reinterpret_cast<char *>(static_cast<TestRecord *>(&self));
    }
    // Calls visit with the field's storage in this record.
    template <class Visit>
    auto withField(const Field &field, Visit &&visit) {
        char *at = reinterpret_cast<char *>(this) + field.offset;
        switch (field.kind) {
            case Kind::Int:
                return visit(*reinterpret_cast<int *>(at));
            case Kind::Text:
                return visit(*reinterpret_cast<string *>(at));
            case Kind::Int64:
                break;
        }
        return visit(*reinterpret_cast<int64_t *>(at));
    }
    const Field *fieldOf(ZQ_Specification spec);
};

// A table's field.
template <class Self, class M>
std::pair<int, M Self::*> testField(ZQ_Specification spec, M Self::*member) {
    return {spec, member};
}

class TestItem : public TestRecord {
public:
    explicit TestItem(const string &itemId = string(), int itemCount = 0);
    ~TestItem() override;

    int sub_type() const override { return TEST_TYPE_ITEM; }
    const char *type_name() const override { return "TestItem"; }

    Element *key() const { return Element::allocate_string(id); }
    const string &keyText() const { return id; }
    int matches(Element *k) const { return isStringElement(k, id); }
    // A list of these finds a received key by its name (see ContextList).
    static constexpr bool kMatchesByName = true;
    int enableRoute() const { return routeFlag; }

    int encode(ZqStream &s) override;
    int decode(ZQ_Specification spec, ZqStream &s) override;
    int routeFastPath(ZqStream &s) override;

    string id;
    int count = 0;
    string note;
    int64_t size = 0;
    ContextList<TestItem> children;
    int routeFlag = 1;

protected:
    const Fields &fields() override;
};

// The shared objects of one keyed type by name; the registry holds one
// reference on each.
template <class T>
class TestRegistry {
public:
    ~TestRegistry() { clear(); }

    T *add(const string &name) {
        T *object = new T(name);
        std::lock_guard<std::mutex> guard(lock_);
        auto [it, fresh] = byName_.emplace(name, object);
        if (!fresh) {
            delete object;
            return it->second;
        }
        object->get_ref("TestRegistry::add");
        return object;
    }
    // The object of that name, or null; no reference is taken.
    T *find(const string &name) {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = byName_.find(name);
        return it == byName_.end() ? nullptr : it->second;
    }
    void clear() {
        std::map<string, T *> dropped;
        {
            std::lock_guard<std::mutex> guard(lock_);
            dropped.swap(byName_);
        }
        for (auto &entry : dropped) entry.second->rel_ref("TestRegistry::clear");
    }
    int size() {
        std::lock_guard<std::mutex> guard(lock_);
        return static_cast<int>(byName_.size());
    }

private:
    std::mutex lock_;
    std::map<string, T *> byName_;
};

class TestMachine : public TestRecord {
public:
    explicit TestMachine(const string &machineName = string());
    ~TestMachine() override;

    int sub_type() const override { return TEST_TYPE_MACHINE; }
    const char *type_name() const override { return "TestMachine"; }

    Element *key() const { return Element::allocate_string(name); }
    const string &keyText() const { return name; }
    int matches(Element *k) const { return isStringElement(k, name); }
    // A list of these finds a received key by its name (see AttributedList).
    static constexpr bool kMatchesByName = true;
    int enableRoute() const { return routeFlag; }

    // The registered machine the key names, with a reference for the caller.
    static TestMachine *locate(Element &key);
    // A new registered machine for a string key; null when refused.
    static TestMachine *allocate(Element &key);

    static TestRegistry<TestMachine> &registry();
    // Makes allocate() answer null, to exercise the readers' fall-backs.
    static void refuseAllocate(bool refuse);

    string name;
    string state;
    int load = 0;
    int routeFlag = 1;

protected:
    const Fields &fields() override;
};

class TestCluster : public TestRecord {
public:
    explicit TestCluster(const string &clusterName = string());
    ~TestCluster() override;

    int sub_type() const override { return TEST_TYPE_CLUSTER; }
    const char *type_name() const override { return "TestCluster"; }

    Element *key() const { return Element::allocate_string(name); }
    const string &keyText() const { return name; }
    int matches(Element *k) const { return isStringElement(k, name); }
    int enableRoute() const { return 1; }

    static TestCluster *locate(Element &key);
    static TestRegistry<TestCluster> &registry();

    string name;
    string region;

protected:
    const Fields &fields() override;
};

class TestStatus : public TestRecord {
public:
    TestStatus();
    ~TestStatus() override;

    int sub_type() const override { return TEST_TYPE_STATUS; }
    const char *type_name() const override { return "TestStatus"; }

    int state = 0;
    string message;
    int64_t usage = 0;

protected:
    const Fields &fields() override;
};

class TestScaleAttribute : public TestRecord {
public:
    explicit TestScaleAttribute(const string &clusterName = string(), int v = 0);
    ~TestScaleAttribute() override;

    int sub_type() const override { return TEST_TYPE_SCALE_ATTRIBUTE; }
    const char *type_name() const override { return "TestScaleAttribute"; }

    Element *key() const { return Element::allocate_int(0); }
    int matches(Element *) const { return 0; }
    int enableRoute() const { return 1; }

    string cluster;
    int value = 0;

protected:
    const Fields &fields() override;
};
