// The routable lists of lib/ read from a record: the context list and the
// attributed list (and set) in the tagged and untagged forms, as read from
// peers of every version class, into empty receivers and into receivers
// that already hold entries, with the stream's update mode and shared
// objects that can or cannot be allocated. The golden files are the seeds
// (the last two bytes choose the case). Every read of the context list of
// items is made twice, the second time into a list that finds each key by
// a walk rather than by its name index: both must end alike, also when the
// receiver holds a null link with an item after it, where a walk stops.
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

// The items of both lists, field by field and their children in turn.
template <class A, class B>
bool sameItems(A &a, B &b) {
    auto *x = a.elements.firstLink();
    auto *y = b.elements.firstLink();
    for (; x && y; x = x->next, y = y->next) {
        if (!x->elem || !y->elem) {
            if (x->elem != nullptr || y->elem != nullptr) return false;
            continue;
        }
        TestItem &p = *x->elem;
        TestItem &q = *y->elem;
        if (!(p.id == q.id) || p.count != q.count || !(p.note == q.note) || p.size != q.size ||
            p.routeFlag != q.routeFlag || !sameItems(p.children, q.children))
            return false;
    }
    return !x && !y && a.ownsElements == b.ownsElements && a.lookupByKey == b.lookupByKey;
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

// Reads the record into the receiver's items and into a walked twin that
// holds the same items; aborts when the two end apart.
void readItemsBothWays(SampleItemList &items, const std::vector<char> &record, bool untagged,
                       int updateMode) {
    auto readInto = [&](Context &list) {
        auto stream = NetRecordStream::overMemory(record);
        stream->decode();
        stream->updateMode = updateMode;
        if (!stream->skiprecord()) return -1;
        return untagged ? list.routeFastPath(*stream) : list.route(*stream);
    };
    WalkedItems walked;
    copyItems(items, walked);
    const int indexedRc = readInto(items);
    readingWalked = true;
    const int walkedRc = readInto(walked);
    readingWalked = false;
    if (indexedRc != walkedRc || !sameItems(items, walked)) std::abort();
    dropNullLinks(items);
    dropNullLinks(walked);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = setUp();
    (void)ready;
    static const int baseline = TestRecord::liveCount();
    FuzzedDataProvider in(data, size);
    // Chosen by the last bytes, so that a golden file followed by them is a
    // seed. The high bit of which puts a null link and an item after the
    // receiver's items.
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
        } else if (stream->skiprecord()) {
            Context *list = nullptr;
            switch (which % 6) {
                case 0: r.sample.numbers.route(*stream); break;
                case 1: r.sample.words.route(*stream); break;
                case 3: list = &r.sample.machines; break;
                case 4: list = &r.clusters; break;
                case 5: list = &r.machines; break;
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
