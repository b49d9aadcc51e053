// The routable lists of lib/ read from a record: the context list and the
// attributed list (and set) in the tagged and untagged forms, as read from
// peers of every version class, into empty receivers and into receivers
// that already hold entries, with the stream's update mode and shared
// objects that can or cannot be allocated. The golden files are the seeds
// (the last two bytes choose the case). Every read of a list that finds
// keys by their name index (the context list of items, the attributed
// lists of machines) is made twice, the second time into a twin that finds
// each key by a walk: both must end alike, also when the receiver holds a
// null link with an item after it, where a walk stops.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "lib/AttributedList.h"
#include "testing/SampleLists.h"
#include "testing/WireCheck.h"

namespace {

using ClusterList = AttributedList<TestCluster, TestScaleAttribute>;
using MachineSet = AttributedSet<TestMachine, TestStatus>;

struct Receivers {
    SampleLists sample;
    ClusterList clusters;
    MachineSet machines;
};

// An item whose list finds a received key by walking the list.
class WalkedItem : public TestItem {
public:
    static constexpr bool kMatchesByName = false;
};
using WalkedItems = ContextList<WalkedItem>;

// A machine whose list finds a received key by walking the list. The
// walked machines are shared objects of a registry of their own, which
// mirrors the machines' registry before each read.
class WalkedMachine : public TestMachine {
public:
    using TestMachine::TestMachine;
    static constexpr bool kMatchesByName = false;

    static TestRegistry<WalkedMachine> &registry() {
        static TestRegistry<WalkedMachine> machines;
        return machines;
    }
    static WalkedMachine *locate(Element &key) {
        const string *name = textOf(key);
        WalkedMachine *found = name ? registry().find(*name) : nullptr;
        if (found) found->get_ref("WalkedMachine::locate");
        return found;
    }
    static WalkedMachine *allocate(Element &key) {
        const string *name = textOf(key);
        return name && !refused ? registry().add(*name) : nullptr;
    }
    // As TestMachine::refuseAllocate.
    static inline bool refused = false;

private:
    static const string *textOf(Element &key) {
        return key.type() == ZQ_TYPE_STRING ? &static_cast<StringElement &>(key).value : nullptr;
    }
};
using WalkedMachines = AttributedList<WalkedMachine, TestStatus>;

// Set while the walked twin is read: the items the stream brings are then
// walked items (which the nested lists of items take as items too).
bool readingWalked = false;

bool setUp() {
    fuzz::quietLog();
    registerTestContexts();
    ContextFactory::add_context_allocator(TEST_TYPE_ITEM, []() -> Context * {
        return readingWalked ? new WalkedItem : new TestItem;
    });
    registerSampleMachines();
    TestCluster::registry().add("c1");
    return true;
}

// A walked twin of a receiver's items: the same fields, no children, null
// links where they are.
void copyItems(SampleItemList &from, WalkedItems &into) {
    for (UiLink<TestItem> *l = from.elements.firstLink(); l; l = l->next) {
        WalkedItems::cursor_t c = nullptr;
        if (!l->elem) {
            into.insert_last(nullptr, c);
            continue;
        }
        auto *e = new WalkedItem;
        e->id = l->elem->id;
        e->count = l->elem->count;
        e->note = l->elem->note;
        e->size = l->elem->size;
        into.insert_last(e, c);
    }
}

// Two chains of links in step: null links at the same places, the other
// elements alike by same, and neither chain longer.
template <class X, class Y, class Same>
bool sameLinks(X *x, Y *y, Same &&same) {
    for (; x && y; x = x->next, y = y->next) {
        if (!x->elem || !y->elem) {
            if (x->elem != nullptr || y->elem != nullptr) return false;
            continue;
        }
        if (!same(*x->elem, *y->elem)) return false;
    }
    return !x && !y;
}

// The items of both lists, field by field and their children in turn.
template <class A, class B>
bool sameItems(A &a, B &b) {
    return sameLinks(a.elements.firstLink(), b.elements.firstLink(),
                     [](TestItem &p, TestItem &q) {
                         return p.id == q.id && p.count == q.count && p.note == q.note &&
                                p.size == q.size && p.routeFlag == q.routeFlag &&
                                sameItems(p.children, q.children);
                     }) &&
           a.ownsElements == b.ownsElements && a.lookupByKey == b.lookupByKey;
}

// Takes the null links out of a list, so that its own clean-up, which stops
// at the first one, reaches the items after them.
template <class T>
void dropNullLinks(ContextList<T> &list) {
    for (UiLink<T> *l = list.elements.firstLink(); l;) {
        UiLink<T> *at = l;
        l = l->next;
        if (!at->elem) list.elements.delete_next(at);
    }
}

// The walked machine that mirrors m, its fields as m's.
WalkedMachine *mirror(TestMachine &m) {
    WalkedMachine *w = WalkedMachine::registry().add(m.name);
    w->state = m.state;
    w->load = m.load;
    w->routeFlag = m.routeFlag;
    return w;
}

// A walked twin of a receiver's machines: the registry mirrored, then the
// same associations in order, each with a copy of its attribute.
template <class Machines>
void copyMachines(Machines &from, WalkedMachines &into) {
    for (const char *name : {"n1", "n2", "n3"}) {
        if (TestMachine *m = TestMachine::registry().find(name)) mirror(*m);
    }
    for (auto *l = from.associations.firstLink(); l; l = l->next) {
        WalkedMachines::cursor_t c = nullptr;
        if (!l->elem) {
            into.associations.insert_last(nullptr, c);
            continue;
        }
        WalkedMachine *object = l->elem->object ? mirror(*l->elem->object) : nullptr;
        TestStatus *attribute = nullptr;
        if (const TestStatus *a = l->elem->attribute) {
            attribute = new TestStatus;
            attribute->state = a->state;
            attribute->message = a->message;
            attribute->usage = a->usage;
        }
        into.associations.insert_last(new WalkedMachines::AttributedAssociation(object, attribute),
                                      c);
    }
    into.lookupByKey = from.lookupByKey;
}

bool sameMachine(const TestMachine *a, const TestMachine *b) {
    if (!a || !b) return a == b;
    return a->name == b->name && a->state == b->state && a->load == b->load &&
           a->routeFlag == b->routeFlag;
}

bool sameStatus(const TestStatus *a, const TestStatus *b) {
    if (!a || !b) return a == b;
    return a->state == b->state && a->message == b->message && a->usage == b->usage;
}

// The associations of both lists in order, and the registries beside them.
template <class Machines>
bool sameMachines(Machines &a, WalkedMachines &b) {
    return sameLinks(a.associations.firstLink(), b.associations.firstLink(),
                     [](auto &p, auto &q) {
                         return sameMachine(p.object, q.object) &&
                                sameStatus(p.attribute, q.attribute);
                     }) &&
           a.lookupByKey == b.lookupByKey &&
           TestMachine::registry().size() == WalkedMachine::registry().size();
}

// Reads the record into list and into its walked twin, which holds the
// same content; aborts when the two end apart.
template <class List, class Twin, class Same>
void readBothWays(List &list, Twin &twin, const std::vector<char> &record, bool untagged,
                  int updateMode, Same &&same) {
    auto readInto = [&](Context &into) {
        auto stream = NetRecordStream::overMemory(record);
        stream->decode();
        stream->updateMode = updateMode;
        if (!stream->skiprecord()) return -1;
        return untagged ? into.routeFastPath(*stream) : into.route(*stream);
    };
    const int indexedRc = readInto(list);
    readingWalked = true;
    const int walkedRc = readInto(twin);
    readingWalked = false;
    if (indexedRc != walkedRc || !same()) std::abort();
}

void readItemsBothWays(SampleItemList &items, const std::vector<char> &record, bool untagged,
                       int updateMode) {
    WalkedItems walked;
    copyItems(items, walked);
    readBothWays(items, walked, record, untagged, updateMode,
                 [&] { return sameItems(items, walked); });
    dropNullLinks(items);
    dropNullLinks(walked);
}

// A link without an association, where a walk stops, and machine n3 after it.
template <class Machines>
void putAfterStop(Machines &machines) {
    typename Machines::cursor_t c = nullptr;
    machines.associations.insert_last(nullptr, c);
    machines.insert_last(TestMachine::registry().find("n3"), c);
    c->elem->attribute->message = "after the stop";
}

template <class Machines>
void readMachinesBothWays(Machines &machines, const std::vector<char> &record, bool untagged,
                          int updateMode) {
    {
        WalkedMachines walked;
        copyMachines(machines, walked);
        readBothWays(machines, walked, record, untagged, updateMode,
                     [&] { return sameMachines(machines, walked); });
    }
    WalkedMachine::registry().clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = setUp();
    (void)ready;
    static const int baseline = TestRecord::liveCount();
    FuzzedDataProvider in(data, size);
    // Chosen by the last bytes, so that a golden file followed by them is a
    // seed. The high bit of which puts a null link and an item (a machine)
    // after the receiver's items (machines).
    uint8_t which = in.ConsumeIntegral<uint8_t>();
    const bool afterStop = which & 0x80;
    which &= 0x7f;
    uint8_t how = in.ConsumeIntegral<uint8_t>();
    std::vector<char> record = in.ConsumeRemainingBytes<char>();

    static const int versions[] = {0, 50, 150, 210};
    int version = versions[how & 3];
    bool untagged = how & 4;
    bool filled = how & 8;
    TestMachine::refuseAllocate(how & 16);
    WalkedMachine::refused = how & 16;
    {
        Receivers r;
        if (filled) fillReceiverSample(r.sample);
        auto stream = NetRecordStream::overMemory(record);
        stream->decode();
        stream->updateMode = (how >> 5) % 3;
        std::optional<ScopedPeer> peer;
        if (version) peer.emplace(version);
        if (which % 6 == 2) {
            if (afterStop) {
                SampleItemList::cursor_t c = nullptr;
                r.sample.items.insert_last(nullptr, c);
                auto *after = new TestItem("beta", 7);
                after->note = "after the stop";
                r.sample.items.insert_last(after, c);
            }
            readItemsBothWays(r.sample.items, record, untagged, stream->updateMode);
        } else if (which % 6 == 3) {
            if (afterStop) putAfterStop(r.sample.machines);
            readMachinesBothWays(r.sample.machines, record, untagged, stream->updateMode);
        } else if (which % 6 == 5) {
            if (afterStop) putAfterStop(r.machines);
            readMachinesBothWays(r.machines, record, untagged, stream->updateMode);
        } else if (stream->skiprecord()) {
            Context *list = nullptr;
            switch (which % 6) {
                case 0: r.sample.numbers.route(*stream); break;
                case 1: r.sample.words.route(*stream); break;
                case 4: list = &r.clusters; break;
            }
            if (list) untagged ? list->routeFastPath(*stream) : list->route(*stream);
        }
    }
    TestMachine::refuseAllocate(false);
    TestMachine::registry().clear();
    registerSampleMachines();
    // Every record a reader made must be gone with the lists that held it.
    if (TestRecord::liveCount() != baseline) std::abort();
    return 0;
}
