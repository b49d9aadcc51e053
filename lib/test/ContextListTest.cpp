#include "lib/ContextList.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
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

using ItemList = ContextList<TestItem>;
using MachineList = ContextList<TestMachine>;

const Way kWays[] = {
    {"tagged", Form::Tagged, kUnknownPeer},       {"untagged", Form::Untagged, kUnknownPeer},
    {"untagged to 200", Form::Untagged, 200},     {"older untagged to 150", Form::Untagged, 150},
    {"older untagged to 99", Form::Untagged, 99},
};

template <class T>
void add(ContextList<T> &list, T *e) {
    typename ContextList<T>::cursor_t c = nullptr;
    list.insert_last(e, c);
}

TestItem *item(const char *id, int count, const char *note = "") {
    auto *e = new TestItem(id, count);
    e->note = note;
    return e;
}

std::vector<std::string> ids(ItemList &list) {
    std::vector<std::string> out;
    for (UiLink<TestItem> *l = list.elements.firstLink(); l; l = l->next)
        out.push_back(l->elem ? l->elem->id.c_str() : "(null)");
    return out;
}

TestItem *at(ItemList &list, int index) {
    UiLink<TestItem> *l = list.elements.firstLink();
    for (int i = 0; l && i < index; ++i) l = l->next;
    return l ? l->elem : nullptr;
}

// The untagged form of an item without children, as its list writes it.
WireItems untaggedItem(const char *id, int count, const char *note, int64_t size,
                       const WireItems &children) {
    return WireItems{WireItem::stringElement(id), WireItem::xdrInt(TEST_TYPE_ITEM),
                     WireItem::xdrString(id),     WireItem::xdrInt(count),
                     WireItem::xdrString(note),   WireItem::xdrInt64(size)} +
           children;
}

WireItems emptyUntagged(int lookup, int owns, int mode) {
    return {WireItem::xdrInt(lookup), WireItem::xdrInt(owns), WireItem::xdrInt(mode),
            WireItem::stringElement(ENDOFCONTEXTLIST)};
}

using ContextListTest = ListTest;

// ---------------------------------------------------------------- wire forms

TEST_F(ContextListTest, EmptyTaggedFormPerPeerVersion) {
    WireItems lookupPair = {WireItem::xdrInt(ZQ_ContextListLookupByKey), WireItem::intElement(1)};
    WireItems rest = {
        WireItem::xdrInt(ZQ_ContextListOwnsElements), WireItem::intElement(1),
        WireItem::xdrInt(ZQ_ContextListUpdateMode),   WireItem::intElement(1),
        WireItem::xdrInt(ZQ_ContextListBody),         WireItem::stringElement(ENDOFCONTEXTLIST),
        WireItem::xdrInt(ZQ_SPEC_END_OF_CONTEXT)};
    WireItems head = {WireItem::xdrInt(ZQ_TYPE_CONTEXT)};
    struct Case {
        int peer;
        bool lookupSent;
    };
    for (Case c : {Case{kUnknownPeer, true}, Case{0, true}, Case{99, false}, Case{100, true},
                   Case{150, true}, Case{199, true}, Case{200, true}, Case{210, true}}) {
        ItemList list;
        std::vector<char> bytes = writeList(list, {"tagged", Form::Tagged, c.peer});
        WireItems want = c.lookupSent ? head + lookupPair + rest : head + rest;
        EXPECT_EQ(compareRecord(bytes, want), "") << "peer " << c.peer;
    }
}

TEST_F(ContextListTest, EmptyUntaggedFormPerPeerVersion) {
    WireItems newest = emptyUntagged(1, 1, 1);
    WireItems older = {WireItem::xdrInt(1), WireItem::xdrInt(1), WireItem::xdrInt(1),
                       WireItem::xdrInt(0)};
    WireItems oldest = {WireItem::xdrInt(1), WireItem::xdrInt(1), WireItem::xdrInt(0)};
    struct Case {
        int peer;
        const WireItems &want;
    };
    for (const Case &c :
         {Case{kUnknownPeer, newest}, Case{210, newest}, Case{200, newest}, Case{199, older},
          Case{150, older}, Case{100, older}, Case{99, oldest}, Case{0, newest}}) {
        ItemList list;
        std::vector<char> bytes = writeList(list, {"untagged", Form::Untagged, c.peer});
        EXPECT_EQ(compareRecord(bytes, c.want), "") << "peer " << c.peer;
    }
}

// Where the fragment being written has room, a list's head (and all of an
// empty list) is copied in one go; near a fragment's end it goes value by
// value. At every offset from that end the record is the one the values
// written one by one give, fragment marks included, in both forms.
TEST_F(ContextListTest, ListsAreTheSameAtEveryOffsetFromAFragmentEnd) {
    // The list as its values one by one, with the look-up flag or without.
    auto oneByOne = [](ZqStream &s, Form form, bool lookupSent, bool withItem) -> int {
        using namespace ListRouting;
        if (form == Form::Tagged) {
            writeInt(s, ZQ_TYPE_CONTEXT);
            if (lookupSent) {
                writeInt(s, ZQ_ContextListLookupByKey);
                writeIntElement(s, 1);
            }
            for (int spec : {ZQ_ContextListOwnsElements, ZQ_ContextListUpdateMode}) {
                writeInt(s, spec);
                writeIntElement(s, 1);
            }
            writeInt(s, ZQ_ContextListBody);
        } else {
            for (int i = lookupSent ? 0 : 1; i < 3; ++i) writeInt(s, 1);  // [look-up] owning, mode
        }
        if (withItem) {
            writeStringElement(s, "a");
            TestItem e("a", 5);
            e.note = "note";
            if (form == Form::Tagged ? !e.route(s)
                                     : !(writeInt(s, TEST_TYPE_ITEM) && e.routeFastPath(s)))
                return 0;
        }
        if (!writeStringElement(s, ENDOFCONTEXTLIST)) return 0;
        return form == Form::Untagged || writeInt(s, ZQ_SPEC_END_OF_CONTEXT);
    };
    struct Case {
        Form form;
        int peer;
    };
    for (Case c : {Case{Form::Tagged, kUnknownPeer}, Case{Form::Tagged, 99},
                   Case{Form::Untagged, kUnknownPeer}, Case{Form::Untagged, 200}}) {
        for (bool withItem : {false, true}) {
            // Enough words before the list to bring it from well before the
            // first fragment's end to beyond it.
            for (int filler = 990; filler <= 1030; ++filler) {
                ItemList list;
                if (withItem) add(list, item("a", 5, "note"));
                auto fill = [&](ZqStream &s) {
                    for (int i = 0; i < filler; ++i) ListRouting::writeInt(s, i);
                };
                std::vector<char> got = writeRecord([&](ZqStream &s) {
                    auto scoped = peerAt(c.peer);
                    fill(s);
                    return routeList(list, c.form, s);
                });
                std::vector<char> want = writeRecord([&](ZqStream &s) {
                    auto scoped = peerAt(c.peer);
                    fill(s);
                    return oneByOne(s, c.form, c.peer != 99, withItem);
                });
                // The last offset puts the whole list in a second fragment.
                if (filler == 1030) {
                    ASSERT_GT(got.size(), 4096u + 4u);
                }
                EXPECT_EQ(got, want) << (c.form == Form::Tagged ? "tagged" : "untagged")
                                     << ", peer " << c.peer
                                     << (withItem ? ", an item" : ", empty") << ", after "
                                     << filler << " words";
            }
        }
    }
}

// A received list read at every offset around the first fragment's end:
// whole in the fragment at hand or cut by its end, it gives the same list,
// the same flags and update mode, and leaves the stream at the value after
// it. The list held before the read is one unheld item "old"; the reader
// neither counts references nor, unless told, owns, so that a list emptied
// while it still owns deletes the item and one emptied after it stopped
// owning only unlinks it.
TEST_F(ContextListTest, ReceivedListsReadTheSameAtEveryOffsetFromAFragmentEnd) {
    using namespace ListRouting;
    auto pair = [](ZqStream &s, int spec, int value) {
        return writeInt(s, spec) && writeIntElement(s, value);
    };
    auto taggedBody = [](ZqStream &s) {
        return writeInt(s, ZQ_ContextListBody) && writeStringElement(s, ENDOFCONTEXTLIST) &&
               writeInt(s, ZQ_SPEC_END_OF_CONTEXT);
    };
    struct Case {
        const char *name;
        Form form;
        int peer;
        std::function<int(ZqStream &)> write;
        int rc;
        std::vector<std::string> ids;
        bool oldDestroyed;
        int lookup, owns, modeAfter;  // modeAfter: the stream's update mode, from 1
    };
    const Case cases[] = {
        {"tagged, flags 0, mode 1", Form::Tagged, kUnknownPeer,
         [&](ZqStream &s) {
             return writeInt(s, ZQ_TYPE_CONTEXT) && pair(s, ZQ_ContextListLookupByKey, 0) &&
                    pair(s, ZQ_ContextListOwnsElements, 0) && pair(s, ZQ_ContextListUpdateMode, 1) &&
                    taggedBody(s);
         },
         1, {"old"}, false, 0, 0, 1},
        {"tagged, still owning when emptied", Form::Tagged, kUnknownPeer,
         [&](ZqStream &s) {
             return writeInt(s, ZQ_TYPE_CONTEXT) && pair(s, ZQ_ContextListUpdateMode, 0) &&
                    pair(s, ZQ_ContextListOwnsElements, 0) && taggedBody(s);
         },
         1, {}, true, 1, 0, 1},
        {"tagged, no longer owning when emptied", Form::Tagged, kUnknownPeer,
         [&](ZqStream &s) {
             return writeInt(s, ZQ_TYPE_CONTEXT) && pair(s, ZQ_ContextListOwnsElements, 0) &&
                    pair(s, ZQ_ContextListUpdateMode, 0) && taggedBody(s);
         },
         1, {}, false, 1, 0, 1},
        {"tagged, a flag as a 64-bit element", Form::Tagged, kUnknownPeer,
         [&](ZqStream &s) {
             int64_t zero = 0;
             return writeInt(s, ZQ_TYPE_CONTEXT) && writeInt(s, ZQ_ContextListLookupByKey) &&
                    writeInt(s, ZQ_TYPE_INT64) && s.route(zero) && taggedBody(s);
         },
         1, {"old"}, false, 0, 1, 1},
        {"tagged, with an item", Form::Tagged, kUnknownPeer,
         [&](ZqStream &s) {
             TestItem e("new", 5);
             return writeInt(s, ZQ_TYPE_CONTEXT) && pair(s, ZQ_ContextListUpdateMode, 1) &&
                    writeInt(s, ZQ_ContextListBody) && writeStringElement(s, "new") && e.route(s) &&
                    writeStringElement(s, ENDOFCONTEXTLIST) && writeInt(s, ZQ_SPEC_END_OF_CONTEXT);
         },
         1, {"old", "new"}, false, 1, 1, 1},
        {"tagged, another terminator", Form::Tagged, kUnknownPeer,
         [&](ZqStream &s) {
             return writeInt(s, ZQ_TYPE_CONTEXT) && pair(s, ZQ_ContextListUpdateMode, 1) &&
                    writeInt(s, ZQ_ContextListBody) && writeStringElement(s, ".end of context lisT.") &&
                    writeInt(s, TEST_TYPE_ITEM);
         },
         0, {"old"}, false, 1, 1, 1},
        {"tagged, cut before the end tag", Form::Tagged, kUnknownPeer,
         [&](ZqStream &s) {
             return writeInt(s, ZQ_TYPE_CONTEXT) && pair(s, ZQ_ContextListUpdateMode, 1) &&
                    writeInt(s, ZQ_ContextListBody) && writeStringElement(s, ENDOFCONTEXTLIST);
         },
         0, {"old"}, false, 1, 1, 1},
        {"untagged, mode 0", Form::Untagged, kUnknownPeer,
         [&](ZqStream &s) {
             return writeInt(s, 0) && writeInt(s, 1) && writeInt(s, 0) &&
                    writeStringElement(s, ENDOFCONTEXTLIST);
         },
         1, {}, true, 0, 1, 0},
        {"untagged, older form without a look-up value", Form::Untagged, 99,
         [&](ZqStream &s) { return writeInt(s, 0) && writeInt(s, 2) && writeInt(s, 0); },
         1, {"old"}, false, 1, 0, 2},
        {"untagged, older form", Form::Untagged, 150,
         [&](ZqStream &s) { return writeInt(s, 0) && writeInt(s, 0) && writeInt(s, 2) && writeInt(s, 0); },
         1, {"old"}, false, 0, 0, 2},
        {"untagged, cut in the terminator", Form::Untagged, kUnknownPeer,
         [&](ZqStream &s) {
             return writeInt(s, 0) && writeInt(s, 0) && writeInt(s, 2) &&
                    writeInt(s, ZQ_TYPE_STRING) && writeInt(s, 21);
         },
         0, {"old"}, false, 0, 0, 2},
    };
    constexpr int kAfter = 0x5a5a;
    for (const Case &c : cases) {
        // From well before the first fragment's end to wholly beyond it.
        for (int filler = 1000; filler <= 1024; ++filler) {
            std::vector<char> bytes = writeRecord([&](ZqStream &s) {
                for (int i = 0; i < filler; ++i) writeInt(s, i);
                return c.write(s) && (c.rc == 0 || writeInt(s, kAfter));
            });
            ItemList local;
            local.countReferences = false;
            bool oldDestroyed = false;
            TestItem *old = item("old", 1);
            old->destroyed = &oldDestroyed;
            add(local, old);
            int modeAfter = -1;
            int after = 0;
            auto scoped = peerAt(c.peer);
            int rc = readRecord(bytes, [&](ZqStream &s) {
                for (int i = 0, v = 0; i < filler; ++i)
                    if (!s.route(v) || v != i) return -1;
                s.updateMode = 1;
                int read = routeList(local, c.form, s);
                modeAfter = s.updateMode;
                if (read == 1 && !s.route(after)) return -2;
                return read;
            });
            std::string where = std::string(c.name) + ", after " + std::to_string(filler) + " words";
            EXPECT_EQ(rc, c.rc) << where;
            EXPECT_EQ(ids(local), c.ids) << where;
            EXPECT_EQ(oldDestroyed, c.oldDestroyed) << where;
            EXPECT_EQ(local.lookupByKey, c.lookup) << where;
            EXPECT_EQ(local.ownsElements, c.owns) << where;
            if (rc == 1) {
                EXPECT_EQ(modeAfter, c.modeAfter) << where;
                EXPECT_EQ(after, kAfter) << where;
            }
            // An item the list unlinked without deleting it, and the list's
            // own: neither list nor reader deletes them here.
            if (!oldDestroyed && c.ids.empty()) delete old;
            for (UiLink<TestItem> *l = local.elements.firstLink(); l; l = l->next) delete l->elem;
            local.elements.destroy();
        }
    }
}

TEST_F(ContextListTest, ElementsTravelInOrderWithKeysAndSubTypes) {
    ItemList list;
    add(list, item("a", 1, "first"));
    add(list, item("b", 2));
    at(list, 1)->size = 1LL << 40;

    WireItems untagged = WireItems{WireItem::xdrInt(1), WireItem::xdrInt(1), WireItem::xdrInt(1)} +
                         untaggedItem("a", 1, "first", 0, emptyUntagged(1, 1, 1)) +
                         untaggedItem("b", 2, "", 1LL << 40, emptyUntagged(1, 1, 1)) +
                         WireItems{WireItem::stringElement(ENDOFCONTEXTLIST)};
    EXPECT_EQ(compareRecord(writeList(list, kWays[1]), untagged), "");

    // The older form counts the elements and has no terminator; its nested
    // lists are in the older form too.
    WireItems olderChildren = {WireItem::xdrInt(1), WireItem::xdrInt(1), WireItem::xdrInt(1),
                               WireItem::xdrInt(0)};
    WireItems older = WireItems{WireItem::xdrInt(1), WireItem::xdrInt(1), WireItem::xdrInt(1),
                                WireItem::xdrInt(2)} +
                      untaggedItem("a", 1, "first", 0, olderChildren) +
                      untaggedItem("b", 2, "", 1LL << 40, olderChildren);
    EXPECT_EQ(compareRecord(writeList(list, kWays[3]), older), "");

    WireItems tagged = {WireItem::xdrInt(ZQ_TYPE_CONTEXT),
                        WireItem::xdrInt(ZQ_ContextListLookupByKey),
                        WireItem::intElement(1),
                        WireItem::xdrInt(ZQ_ContextListOwnsElements),
                        WireItem::intElement(1),
                        WireItem::xdrInt(ZQ_ContextListUpdateMode),
                        WireItem::intElement(1),
                        WireItem::xdrInt(ZQ_ContextListBody),
                        WireItem::stringElement("a"),
                        WireItem::element(TEST_TYPE_ITEM),
                        WireItem::stringElement("b"),
                        WireItem::element(TEST_TYPE_ITEM),
                        WireItem::stringElement(ENDOFCONTEXTLIST),
                        WireItem::xdrInt(ZQ_SPEC_END_OF_CONTEXT)};
    std::vector<ElementPtr> read;
    EXPECT_EQ(compareRecord(writeList(list, kWays[0]), tagged, &read), "");
    ASSERT_EQ(read.size(), 2u);
    auto *second = static_cast<TestItem *>(read[1].get());
    EXPECT_EQ(second->id, "b");
    EXPECT_EQ(second->size, 1LL << 40);
}

TEST_F(ContextListTest, ElementsThatDoNotRouteAreLeftOutAndNotCounted) {
    ItemList list;
    add(list, item("a", 1));
    add(list, item("hidden", 2));
    add(list, item("c", 3));
    at(list, 1)->routeFlag = 0;

    WireItems newest = WireItems{WireItem::xdrInt(1), WireItem::xdrInt(1), WireItem::xdrInt(1)} +
                       untaggedItem("a", 1, "", 0, emptyUntagged(1, 1, 1)) +
                       untaggedItem("c", 3, "", 0, emptyUntagged(1, 1, 1)) +
                       WireItems{WireItem::stringElement(ENDOFCONTEXTLIST)};
    EXPECT_EQ(compareRecord(writeList(list, kWays[1]), newest), "");

    WireItems olderChildren = {WireItem::xdrInt(1), WireItem::xdrInt(1), WireItem::xdrInt(0)};
    WireItems oldest = WireItems{WireItem::xdrInt(1), WireItem::xdrInt(1), WireItem::xdrInt(2)} +
                       untaggedItem("a", 1, "", 0, olderChildren) +
                       untaggedItem("c", 3, "", 0, olderChildren);
    EXPECT_EQ(compareRecord(writeList(list, kWays[4]), oldest), "");

    // Every element written was read-locked once and unlocked once; the
    // skipped one was never touched.
    EXPECT_EQ(at(list, 0)->readLocks, 2);
    EXPECT_EQ(at(list, 0)->unlocks, 2);
    EXPECT_EQ(at(list, 1)->readLocks, 0);
}

TEST_F(ContextListTest, WritersStopAtTheFirstNullElement) {
    for (const Way &way : kWays) {
        TestItem *after = item("after", 2);
        {
            ItemList list;
            list.countReferences = false;
            add(list, item("a", 1));
            add<TestItem>(list, nullptr);
            add(list, after);
            ItemList into;
            ASSERT_EQ(readList(into, way, writeList(list, way)), 1) << way.name;
            EXPECT_EQ(ids(into), std::vector<std::string>{"a"}) << way.name;
        }
        // Emptying stops at the null pointer too, so the element behind it
        // is still the holder's to delete.
        delete after;
    }
}

// The flag values sent under each override, in every form. The stream's
// look-up override is back to what it was once the writer is done.
TEST_F(ContextListTest, OverridesDecideTheFlagValuesSent) {
    struct Case {
        int override;
        int own;
        int sent;
    };
    const Case cases[] = {{2, 1, 1}, {2, 0, 0}, {0, 1, 0}, {0, 0, 0}, {7, 0, 1}, {7, 1, 1}};
    for (const Case &c : cases) {
        for (int peer : {kUnknownPeer, 150}) {
            ItemList list;
            list.lookupByKey = c.own;
            list.ownsElements = c.own;
            std::vector<char> bytes = writeRecord([&](ZqStream &s) {
                auto scoped = peerAt(peer);
                s.lookupOverride = c.override;
                s.ownsOverride = c.override;
                int rc = list.routeFastPath(s);
                EXPECT_EQ(s.lookupOverride, c.override);
                return rc;
            });
            WireItems want = {
                WireItem::xdrInt(c.sent), WireItem::xdrInt(c.sent), WireItem::xdrInt(1),
                peer == 150 ? WireItem::xdrInt(0) : WireItem::stringElement(ENDOFCONTEXTLIST)};
            EXPECT_EQ(compareRecord(bytes, want), "")
                << "override " << c.override << " own " << c.own << " peer " << peer;
        }
        ItemList list;
        list.lookupByKey = c.own;
        list.ownsElements = c.own;
        std::vector<char> bytes = writeRecord([&](ZqStream &s) {
            s.lookupOverride = c.override;
            s.ownsOverride = c.override;
            int rc = list.route(s);
            EXPECT_EQ(s.lookupOverride, c.override);
            return rc;
        });
        WireItems want = {WireItem::xdrInt(ZQ_TYPE_CONTEXT),
                          WireItem::xdrInt(ZQ_ContextListLookupByKey),
                          WireItem::intElement(c.sent),
                          WireItem::xdrInt(ZQ_ContextListOwnsElements),
                          WireItem::intElement(c.sent),
                          WireItem::xdrInt(ZQ_ContextListUpdateMode),
                          WireItem::intElement(1),
                          WireItem::xdrInt(ZQ_ContextListBody),
                          WireItem::stringElement(ENDOFCONTEXTLIST),
                          WireItem::xdrInt(ZQ_SPEC_END_OF_CONTEXT)};
        EXPECT_EQ(compareRecord(bytes, want), "")
            << "tagged, override " << c.override << " own " << c.own;
    }
}

// A list inside an element sends its own look-up flag, but the owning value
// the outer writer's override gives.
TEST_F(ContextListTest, NestedListsSendTheirOwnLookUpFlagButTheOuterOwningOverride) {
    ItemList list;
    TestItem *outer = item("a", 1);
    outer->children.lookupByKey = 1;
    outer->children.ownsElements = 1;
    add(list, outer);

    std::vector<char> untagged = writeRecord([&](ZqStream &s) {
        s.lookupOverride = 0;
        s.ownsOverride = 0;
        return list.routeFastPath(s);
    });
    WireItems want = WireItems{WireItem::xdrInt(0), WireItem::xdrInt(0), WireItem::xdrInt(1)} +
                     untaggedItem("a", 1, "", 0, emptyUntagged(1, 0, 1)) +
                     WireItems{WireItem::stringElement(ENDOFCONTEXTLIST)};
    EXPECT_EQ(compareRecord(untagged, want), "");

    // In the tagged form the nested flags arrive in the element read back.
    std::vector<char> tagged = writeRecord([&](ZqStream &s) {
        s.lookupOverride = 0;
        s.ownsOverride = 0;
        return list.route(s);
    });
    ItemList into;
    into.lookupByKey = 1;
    ASSERT_EQ(readList(into, kWays[0], tagged), 1);
    EXPECT_EQ(into.lookupByKey, 0);
    EXPECT_EQ(into.ownsElements, 0);
    ASSERT_EQ(ids(into), std::vector<std::string>{"a"});
    EXPECT_EQ(at(into, 0)->children.lookupByKey, 1);
    EXPECT_EQ(at(into, 0)->children.ownsElements, 0);
}

// ------------------------------------------------------------------- reading

// The merge of a received list into a local one, per update mode, in every
// form. Local: b(20), z(99). Received: a(1), b(2), a(3).
TEST_F(ContextListTest, UpdateModesMergeAsSpecifiedInEveryForm) {
    struct Case {
        int mode;
        std::vector<std::string> ids;
        std::vector<int> counts;
        bool localBKept;  // the local b object is still in the list
    };
    const Case cases[] = {
        {0, {"a", "b", "a"}, {1, 2, 3}, false},
        {1, {"b", "z", "a"}, {2, 99, 3}, true},
        {2, {"b", "z"}, {2, 99}, true},
        {5, {"b", "z", "a", "b", "a"}, {20, 99, 1, 2, 3}, true},
    };
    for (const Way &way : kWays) {
        for (const Case &c : cases) {
            ItemList sent;
            add(sent, item("a", 1));
            add(sent, item("b", 2));
            add(sent, item("a", 3));
            std::vector<char> bytes = writeList(sent, way, c.mode);

            // Declared before the list, whose end still reports to it.
            bool localBDestroyed = false;
            ItemList local;
            TestItem *localB = item("b", 20);
            localB->destroyed = &localBDestroyed;
            add(local, localB);
            add(local, item("z", 99));
            ASSERT_EQ(readList(local, way, bytes), 1) << way.name << " mode " << c.mode;
            std::string where = std::string(way.name) + " mode " + std::to_string(c.mode);
            EXPECT_EQ(ids(local), c.ids) << where;
            std::vector<int> counts;
            for (UiLink<TestItem> *l = local.elements.firstLink(); l; l = l->next)
                counts.push_back(l->elem->count);
            EXPECT_EQ(counts, c.counts) << where;
            // The owning list deletes what it empties on receiving mode 0
            // (a new object may then get the deleted one's address).
            EXPECT_EQ(localBDestroyed, !c.localBKept) << where;
            if (c.localBKept) {
                EXPECT_EQ(at(local, 0), localB) << where;
            }
        }
    }
}

// Mode 1 finds a received key by name: the first local element of that
// name is updated, as a walk of the list would find it, and nothing beyond
// a link without an element is matched. Received: x(10), y(20), n(30).
TEST_F(ContextListTest, ModeOneUpdatesTheFirstElementOfTheNameAndNothingBeyondANullLink) {
    struct Case {
        std::vector<std::pair<const char *, int>> local;  // null id: a null link
        std::vector<std::string> ids;
        std::vector<int> counts;  // -1 for the null link
    };
    const Case cases[] = {
        {{{"x", 1}, {"y", 2}, {"x", 3}}, {"x", "y", "x", "n"}, {10, 20, 3, 30}},
        {{{"x", 1}, {nullptr, 0}, {"y", 2}}, {"x", "(null)", "y", "y", "n"}, {10, -1, 2, 20, 30}},
    };
    for (const Way &way : kWays) {
        for (const Case &c : cases) {
            ItemList sent;
            add(sent, item("x", 10));
            add(sent, item("y", 20));
            add(sent, item("n", 30));
            std::vector<char> bytes = writeList(sent, way, 1);
            ItemList local;
            for (const auto &[id, count] : c.local)
                add(local, id ? item(id, count) : static_cast<TestItem *>(nullptr));
            ASSERT_EQ(readList(local, way, bytes), 1) << way.name;
            EXPECT_EQ(ids(local), c.ids) << way.name;
            std::vector<int> counts;
            for (UiLink<TestItem> *l = local.elements.firstLink(); l; l = l->next)
                counts.push_back(l->elem ? l->elem->count : -1);
            EXPECT_EQ(counts, c.counts) << way.name;
            // The null link stops the list's own clean-up: the rest goes here.
            UiLink<TestItem> *l = local.elements.firstLink();
            for (; l; l = l->next)
                if (!l->elem) break;
            for (l = l ? l->next : nullptr; l; l = l->next) delete l->elem;
        }
    }
}

// An element renamed by what it reads is found under its new name, before
// a later element of that name, and no longer under its old one.
TEST_F(ContextListTest, ModeOneFindsElementsByTheNamesTheReadGaveThem) {
    auto entry = [](ZqStream &s, const char *key, const char *id, int count) {
        ListRouting::writeStringElement(s, key);
        ListRouting::writeInt(s, TEST_TYPE_ITEM);
        TestItem e(id, count);
        return e.routeFastPath(s);
    };
    std::vector<char> bytes = writeRecord([&](ZqStream &s) {
        for (int flag : {1, 1, 1}) ListRouting::writeInt(s, flag);  // look-up, owning, mode 1
        return entry(s, "a", "c", 10) && entry(s, "c", "c", 20) && entry(s, "a", "a", 30) &&
               ListRouting::writeStringElement(s, ENDOFCONTEXTLIST);
    });
    ItemList local;
    add(local, item("a", 1));
    add(local, item("b", 2));
    add(local, item("c", 3));
    ASSERT_EQ(readRecord(bytes, [&](ZqStream &s) { return local.routeFastPath(s); }), 1);
    EXPECT_EQ(ids(local), (std::vector<std::string>{"c", "b", "c", "a"}));
    std::vector<int> counts;
    for (UiLink<TestItem> *l = local.elements.firstLink(); l; l = l->next)
        counts.push_back(l->elem->count);
    EXPECT_EQ(counts, (std::vector<int>{20, 2, 3, 30}));
}

// Mode 1 with names that repeat and reads that rename: each received key
// updates the element a walk of the list would find at that moment (the
// first one of that name now), else a new element is added. The last case
// has hundreds of elements and renames over a few dozen names, in a record
// of many fragments.
TEST_F(ContextListTest, ModeOneMatchesAsTheWalkWithRepeatedAndChangingNames) {
    struct Received {
        std::string key, id;
    };
    struct Case {
        const char *name;
        std::vector<std::string> local;
        std::vector<Received> received;
    };
    std::vector<Case> cases = {
        {"the one behind a renamed element",
         {"a", "a", "b"},
         {{"a", "b"}, {"a", "x"}, {"b", "b"}, {"b", "c"}}},
        {"renamed and back", {"a", "b"}, {{"a", "z"}, {"z", "a"}, {"a", "a"}, {"z", "q"}}},
        {"a new element renamed by its own read", {}, {{"a", "b"}, {"a", "c"}, {"b", "d"}}},
        {"one name renamed away, one after the other",
         {"s", "s", "s", "s"},
         {{"s", "a"}, {"s", "b"}, {"s", "s"}, {"s", "c"}, {"s", "d"}, {"s", "e"}, {"s", "f"}}},
        {"renamed onto one name from the end",
         {"a", "b", "c", "d"},
         {{"d", "s"}, {"c", "s"}, {"b", "s"}, {"a", "s"}, {"s", "t"}, {"s", "u"}, {"s", "s"}}},
        {"the empty name", {"", "a"}, {{"", "b"}, {"b", ""}, {"", "c"}, {"", ""}, {"c", ""}}},
        {"renamed onto one name out of order",
         {"a", "b", "c", "d", "e"},
         {{"c", "s"}, {"e", "s"}, {"a", "s"}, {"d", "s"}, {"s", "x"}, {"s", "x"}, {"s", "x"}}},
    };
    std::mt19937 random(7);
    auto nameOf = [&](int kinds) -> std::string {
        return string::format("name-of-some-length-%02d", static_cast<int>(random() % kinds))
            .c_str();
    };
    Case many{"many", {}, {}};
    for (int i = 0; i < 300; ++i) many.local.push_back(nameOf(40));
    for (int i = 0; i < 900; ++i) many.received.push_back({nameOf(50), nameOf(50)});
    cases.push_back(many);

    for (const Case &c : cases) {
        std::vector<char> bytes = writeRecord([&](ZqStream &s) {
            for (int flag : {1, 1, 1}) ListRouting::writeInt(s, flag);  // look-up, owning, mode 1
            for (size_t i = 0; i < c.received.size(); ++i) {
                ListRouting::writeStringElement(s, c.received[i].key.c_str());
                ListRouting::writeInt(s, TEST_TYPE_ITEM);
                TestItem e(c.received[i].id.c_str(), 1000 + static_cast<int>(i));
                if (!e.routeFastPath(s)) return 0;
            }
            return ListRouting::writeStringElement(s, ENDOFCONTEXTLIST);
        });
        // What the walk gives, on names and counts kept side by side.
        std::vector<std::pair<std::string, int>> expected;
        ItemList local;
        for (size_t i = 0; i < c.local.size(); ++i) {
            add(local, item(c.local[i].c_str(), static_cast<int>(i)));
            expected.push_back({c.local[i], static_cast<int>(i)});
        }
        for (size_t i = 0; i < c.received.size(); ++i) {
            std::pair<std::string, int> now{c.received[i].id, 1000 + static_cast<int>(i)};
            auto found = std::find_if(expected.begin(), expected.end(),
                                      [&](const auto &e) { return e.first == c.received[i].key; });
            if (found != expected.end())
                *found = now;
            else
                expected.push_back(now);
        }
        ASSERT_EQ(readRecord(bytes, [&](ZqStream &s) { return local.routeFastPath(s); }), 1)
            << c.name;
        std::vector<std::pair<std::string, int>> got;
        for (UiLink<TestItem> *l = local.elements.firstLink(); l; l = l->next)
            got.push_back({l->elem->id.c_str(), l->elem->count});
        EXPECT_EQ(got, expected) << c.name;
    }
}

// A registered machine the list knows by another name: a key that misses
// by name locates it, links it again after the list's stop and renames it
// by its read. The walk finds it at its first place under the new name, so
// a later key of that name updates it there and links nothing more.
TEST_F(ContextListTest, ModeOneFindsALocatedMachineAtItsFirstPlaceAfterItsRead) {
    for (const Way &way : kWays) {
        MachineList sent;
        sent.ownsElements = 0;
        for (int load : {1, 2}) {
            auto *m = new TestMachine("node1");
            m->load = load;
            add(sent, m);
        }
        TestMachine *known = TestMachine::registry().add("node1");
        known->name = "old";
        MachineList local;
        add(local, known);
        add(local, static_cast<TestMachine *>(nullptr));
        ASSERT_EQ(readList(local, way, writeList(sent, way, 1)), 1) << way.name;
        std::vector<std::string> linked;
        for (UiLink<TestMachine> *l = local.elements.firstLink(); l; l = l->next)
            linked.push_back(l->elem == known ? l->elem->name.c_str() : l->elem ? "other" : "(null)");
        EXPECT_EQ(linked, (std::vector<std::string>{"node1", "(null)", "node1"})) << way.name;
        EXPECT_EQ(known->load, 2) << way.name;
        // Without the null link the list's own clean-up reaches every link.
        UiLink<TestMachine> *stop = local.elements.firstLink()->next;
        local.elements.delete_next(stop);
        local.clearList();
        TestMachine::registry().clear();
    }
}

TEST_F(ContextListTest, TaggedReadingRestoresTheStreamModeUntaggedKeepsTheReceivedOne) {
    for (const Way &way : {kWays[0], kWays[1], kWays[3]}) {
        ItemList sent;
        std::vector<char> bytes = writeList(sent, way, 2);
        ItemList into;
        EXPECT_EQ(updateModeAfterReading(into, way, bytes), way.form == Form::Tagged ? 1 : 2)
            << way.name;
    }
}

// Received flags replace the list's own; a peer at 99 or below sends no
// look-up value and none is read from it.
TEST_F(ContextListTest, ReceivedFlagsReplaceTheListsOwn) {
    for (const Way &way : kWays) {
        ItemList sent;
        sent.lookupByKey = 0;
        sent.ownsElements = 0;
        ItemList into;
        ASSERT_EQ(readList(into, way, writeList(sent, way)), 1) << way.name;
        EXPECT_EQ(into.lookupByKey, way.peer == 99 ? 1 : 0) << way.name;
        EXPECT_EQ(into.ownsElements, 0) << way.name;
    }
}

// Emptying on mode 0 by the received flags: an owning list deletes, a
// counting one releases, one that does neither only unlinks. The holder's
// own reference shows what happened to the element.
TEST_F(ContextListTest, ModeZeroEmptiesByTheOwnershipRules) {
    struct Case {
        int owns;
        bool counting;
        bool held;  // another holder keeps a reference
        bool destroyed;
        int refsAfter;
    };
    const Case cases[] = {
        {1, true, false, true, 0},   // the list's reference was the only one
        {1, false, false, true, 0},  // an owned element nobody else holds
        {0, true, true, false, 1},   // released
        {0, false, true, false, 1},  // only unlinked
        {1, true, true, false, 1},   // owned but still held elsewhere: released only
        {1, false, true, false, 1},  // owned but still held elsewhere: left to the holder
    };
    for (const Way &way : kWays) {
        for (const Case &c : cases) {
            ItemList sent;
            sent.ownsElements = c.owns;
            add(sent, item("new", 1));
            std::vector<char> bytes = writeList(sent, way, 0);

            ItemList local;
            local.countReferences = c.counting;
            bool destroyed = false;
            TestItem *old = item("old", 5);
            old->destroyed = &destroyed;
            if (c.held) old->get_ref("holder");
            add(local, old);
            ASSERT_EQ(readList(local, way, bytes), 1) << way.name;
            std::string where = std::string(way.name) + " owns " + std::to_string(c.owns) +
                                " counting " + std::to_string(c.counting);
            EXPECT_EQ(ids(local), std::vector<std::string>{"new"}) << where;
            EXPECT_EQ(destroyed, c.destroyed) << where;
            if (!destroyed) {
                EXPECT_EQ(old->refCount(), c.refsAfter) << where;
                old->rel_ref("holder");
                EXPECT_TRUE(destroyed) << where;
            }
            // A list that neither owns nor counts leaves its elements to
            // their holder.
            if (!c.owns && !c.counting) delete local.elements.firstLink()->elem;
        }
    }
}

TEST_F(ContextListTest, NeverMatchingKeysAlwaysAddInModeOne) {
    for (const Way &way : kWays) {
        ContextList<TestScaleAttribute> sent;
        add(sent, new TestScaleAttribute("c1", 1));
        add(sent, new TestScaleAttribute("c2", 2));
        ContextList<TestScaleAttribute> local;
        add(local, new TestScaleAttribute("c1", 7));
        ASSERT_EQ(readList(local, way, writeList(sent, way, 1)), 1) << way.name;
        std::vector<std::string> clusters;
        for (auto *l = local.elements.firstLink(); l; l = l->next)
            clusters.push_back(l->elem->cluster.c_str());
        EXPECT_EQ(clusters, (std::vector<std::string>{"c1", "c1", "c2"})) << way.name;
        EXPECT_EQ(local.elements.firstLink()->elem->value, 7) << way.name;
    }
}

// Look-up by key for a type with locate and allocate. Registered: node1.
TEST_F(ContextListTest, LookUpRulesForNewElements) {
    struct Case {
        const char *name;
        int lookupByKey;
        bool refuseAllocate;
        const char *key;
        bool sharedInTagged;    // the linked element is the registered one
        bool sharedInUntagged;  // (untagged readers never allocate)
        int registeredAfter;
    };
    const Case cases[] = {
        {"located", 1, false, "node1", true, true, 1},
        {"not located", 1, false, "node9", false, false, 1},
        {"allocated", 0, false, "node9", true, false, 2},
        {"allocation refused", 0, true, "node9", false, false, 1},
    };
    for (const Way &way : kWays) {
        for (const Case &c : cases) {
            TestMachine *shared = TestMachine::registry().add("node1");
            shared->state = "old";
            TestMachine::refuseAllocate(c.refuseAllocate);

            MachineList sent;
            sent.lookupByKey = c.lookupByKey;
            sent.ownsElements = 0;
            auto *m = new TestMachine(c.key);
            m->state = "Running";
            m->load = 3;
            add(sent, m);

            MachineList local;
            ASSERT_EQ(readList(local, way, writeList(sent, way, 1)), 1) << way.name << c.name;
            ASSERT_EQ(local.elements.count(), 1);
            TestMachine *linked = local.elements.firstLink()->elem;
            std::string where = std::string(way.name) + ", " + c.name;
            bool wantShared = way.form == Form::Tagged ? c.sharedInTagged : c.sharedInUntagged;
            TestMachine *registered = TestMachine::registry().find(c.key);
            EXPECT_EQ(linked == registered, wantShared) << where;
            EXPECT_EQ(linked->name, c.key) << where;
            EXPECT_EQ(linked->state, "Running") << where;
            EXPECT_EQ(linked->load, 3) << where;
            // Registry and list hold one reference each: the one locate gave
            // the reader was released.
            if (wantShared) {
                EXPECT_EQ(linked->refCount(), 2) << where;
            }
            EXPECT_EQ(TestMachine::registry().size(),
                      way.form == Form::Tagged ? c.registeredAfter : 1)
                << where;
            local.clearList();
            TestMachine::registry().clear();
        }
    }
}

TEST_F(ContextListTest, OlderFormCountBoundsTheReading) {
    ScopedPeer peer(150);
    struct Case {
        const char *name;
        std::function<void(ZqStream &)> write;
        int result;
        std::vector<std::string> ids;
        bool readsUpToTheMarker;  // the reader stopped right after its list
    };
    auto header = [](ZqStream &s, int count) {
        ListRouting::writeInt(s, 1);
        ListRouting::writeInt(s, 1);
        ListRouting::writeInt(s, 1);
        ListRouting::writeInt(s, count);
    };
    auto element = [](ZqStream &s, const char *id) {
        ListRouting::writeStringElement(s, id);
        ListRouting::writeInt(s, TEST_TYPE_ITEM);
        TestItem e(id, 4);
        e.routeFastPath(s);
    };
    const Case cases[] = {
        {"count 0", [&](ZqStream &s) { header(s, 0); }, 1, {}, true},
        {"negative count", [&](ZqStream &s) { header(s, -3); }, 1, {}, true},
        {"one of two",
         [&](ZqStream &s) {
             header(s, 1);
             element(s, "a");
             element(s, "b");
         },
         1,
         {"a"},
         false},
        {"terminator before the count is reached",
         [&](ZqStream &s) {
             header(s, 5);
             element(s, "a");
             ListRouting::writeStringElement(s, ENDOFCONTEXTLIST);
         },
         1,
         {"a"},
         true},
        {"count beyond the elements",
         [&](ZqStream &s) {
             header(s, 3);
             element(s, "a");
         },
         0,
         {"a"},
         false},
    };
    for (const Case &c : cases) {
        std::vector<char> bytes = writeRecord([&](ZqStream &s) {
            c.write(s);
            return ListRouting::writeInt(s, 777);  // what follows the list
        });
        ItemList into;
        int marker = 0;
        int rc = readRecord(bytes, [&](ZqStream &s) {
            int r = into.routeFastPath(s);
            if (r) s.route(marker);
            return r;
        });
        EXPECT_EQ(rc, c.result) << c.name;
        EXPECT_EQ(ids(into), c.ids) << c.name;
        if (c.readsUpToTheMarker) {
            EXPECT_EQ(marker, 777) << c.name << ": the reader did not stop after its list";
        }
    }
}

// Untagged elements are made from the sub-type on the wire; one that names
// no type, or a type that is not the list's, fails the reading.
TEST_F(ContextListTest, UntaggedSubTypeMustNameTheListsType) {
    for (int subType : {12345, static_cast<int>(TEST_TYPE_MACHINE)}) {
        std::vector<char> bytes = writeRecord([&](ZqStream &s) {
            ListRouting::writeInt(s, 1);
            ListRouting::writeInt(s, 1);
            ListRouting::writeInt(s, 1);
            ListRouting::writeStringElement(s, "a");
            ListRouting::writeInt(s, subType);
            TestItem e("a", 1);
            e.routeFastPath(s);
            return ListRouting::writeStringElement(s, ENDOFCONTEXTLIST);
        });
        ItemList into;
        EXPECT_EQ(readRecord(bytes, [&](ZqStream &s) { return into.routeFastPath(s); }), 0)
            << subType;
        EXPECT_EQ(into.elements.count(), 0);
    }
}

// A tagged element whose type on the wire is not the list's type fails too.
TEST_F(ContextListTest, TaggedElementOfAnotherTypeFails) {
    for (int mode : {1, 2}) {
        std::vector<char> bytes = writeRecord([&](ZqStream &s) {
            int type = ZQ_TYPE_CONTEXT;
            s.route(type);
            ListRouting::writeInt(s, ZQ_ContextListUpdateMode);
            ListRouting::writeIntElement(s, mode);
            ListRouting::writeInt(s, ZQ_ContextListBody);
            ListRouting::writeStringElement(s, "a");
            TestMachine wrong("a");
            wrong.route(s);
            return ListRouting::writeStringElement(s, ENDOFCONTEXTLIST);
        });
        ItemList into;
        EXPECT_EQ(readRecord(bytes, [&](ZqStream &s) { return into.route(s); }), 0) << mode;
        EXPECT_EQ(into.elements.count(), 0);
    }
}

// A truncated record fails; what was linked before the failure stays.
TEST_F(ContextListTest, TruncatedInputFailsAndKeepsWhatWasLinked) {
    for (const Way &way : kWays) {
        ItemList sent;
        add(sent, item("a", 1));
        add(sent, item("b", 2));
        std::vector<char> bytes = writeList(sent, way);
        // Cut inside the last element: the record mark still claims the
        // full length, so the reader meets the end of its input.
        bytes.resize(bytes.size() - (way.form == Form::Tagged ? 20 : 6));
        ItemList into;
        EXPECT_EQ(readList(into, way, bytes), 0) << way.name;
        ASSERT_GE(into.elements.count(), 1) << way.name;
        EXPECT_EQ(at(into, 0)->id, "a") << way.name;
    }
}

TEST_F(ContextListTest, DeeplyNestedListsAreRefusedNotOverflowed) {
    for (const Way &way : kWays) {
        for (int depth : {10, 200}) {
            ItemList sent;
            TestItem *top = item("0", 0);
            add(sent, top);
            TestItem *cur = top;
            for (int i = 1; i < depth; ++i) {
                TestItem *child = item(std::to_string(i).c_str(), i);
                add(cur->children, child);
                cur = child;
            }
            ItemList into;
            EXPECT_EQ(readList(into, way, writeList(sent, way)), depth == 10 ? 1 : 0)
                << way.name << " depth " << depth;
        }
    }
}

// A writer whose stream fails returns 0 and still restores the override.
TEST_F(ContextListTest, WriteFailureIsReported) {
    for (const Way &way : kWays) {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        close(fds[1]);
        auto peer = peerAt(way.peer);
        auto stream = NetRecordStream::overDescriptor(fds[0], 128);
        stream->encode();
        stream->lookupOverride = 0;
        ItemList list;
        for (int i = 0; i < 50; ++i) add(list, item("element-with-a-long-name", i));
        EXPECT_EQ(routeList(list, way.form, *stream), 0) << way.name;
        EXPECT_EQ(stream->lookupOverride, 0) << way.name;
        stream.reset();
        close(fds[0]);
    }
}

// ---------------------------------------------------- membership and hooks

class HookedList : public ContextList<TestItem> {
public:
    void actionOnInsert(TestItem *e) override { log.push_back("+" + std::string(e->id.c_str())); }
    void actionOnDelete(TestItem *e) override { log.push_back("-" + std::string(e->id.c_str())); }
    std::vector<std::string> log;
};

TEST_F(ContextListTest, MembershipHooksAndReferences) {
    HookedList list;  // owning and counting, as a new list is
    TestItem *a = item("a", 1);
    TestItem *b = item("b", 2);
    a->get_ref("holder");
    b->get_ref("holder");
    HookedList::cursor_t c = nullptr;
    list.insert_last(a, c);
    EXPECT_EQ(c, list.elements.lastLink());
    list.insert_last(b, c);
    list.insert_last(nullptr, c);  // linked without hook or reference
    EXPECT_EQ(a->refCount(), 2);
    EXPECT_EQ(list.log, (std::vector<std::string>{"+a", "+b"}));

    // An element that is not in the list: no hook, no release.
    TestItem stranger("x", 0);
    EXPECT_EQ(list.delete_elem(&stranger, c), nullptr);
    EXPECT_EQ(list.log.size(), 2u);

    // delete_elem releases and never deletes, owning list or not.
    EXPECT_EQ(list.delete_elem(a, c), a);
    EXPECT_EQ(a->refCount(), 1);
    list.insert_last(a, c);  // now after the null pointer

    // destroy removes up to the null pointer as delete_elem does and frees
    // the remaining links; the element behind the null pointer is only
    // unlinked.
    list.destroy(c);
    EXPECT_EQ(list.elements.count(), 0);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(list.log, (std::vector<std::string>{"+a", "+b", "-a", "+a", "-b"}));
    EXPECT_EQ(b->refCount(), 1);
    EXPECT_EQ(a->refCount(), 2);
    a->rel_ref("the list's reference, lost with its link");
    a->rel_ref("holder");
    b->rel_ref("holder");
}

TEST_F(ContextListTest, OwningListDeletesOnlyOnClearAndDestruction) {
    bool aGone = false, bGone = false, cGone = false;
    {
        ItemList list;
        list.countReferences = false;
        TestItem *a = item("a", 1), *b = item("b", 2), *c = item("c", 3);
        a->destroyed = &aGone;
        b->destroyed = &bGone;
        c->destroyed = &cGone;
        add(list, a);
        add(list, b);
        ItemList::cursor_t cur = nullptr;
        list.delete_elem(a, cur);
        EXPECT_FALSE(aGone);
        list.clearList();
        EXPECT_TRUE(bGone);
        add(list, c);
        delete a;
    }
    EXPECT_TRUE(aGone);
    EXPECT_TRUE(cGone);  // the destructor empties by the clearList rules
}

// ------------------------------------------------------------ fetch, insert

TEST_F(ContextListTest, FetchAndInsertOfTheFlags) {
    ItemList list;
    EXPECT_EQ(list.insert(ZQ_ContextListOwnsElements, Element::allocate_int(0)), 1);
    EXPECT_EQ(list.insert(ZQ_ContextListLookupByKey, Element::allocate_int(0)), 1);
    EXPECT_EQ(list.ownsElements, 0);
    EXPECT_EQ(list.lookupByKey, 0);
    list.ownsElements = 1;
    ElementHolder owns(list.fetch(ZQ_ContextListOwnsElements));
    ElementHolder lookup(list.fetch(ZQ_ContextListLookupByKey));
    int v = -1;
    ASSERT_TRUE(owns.get() && owns->to_int(v));
    EXPECT_EQ(v, 1);
    ASSERT_TRUE(lookup.get() && lookup->to_int(v));
    EXPECT_EQ(v, 0);
}

TEST_F(ContextListTest, UnknownSpecificationsAreReported) {
    ItemList list;
    LogCapture log(D::ALWAYS);
    string name = specification_name(TEST_ItemNote);
    EXPECT_EQ(list.fetch(TEST_ItemNote), nullptr);
    EXPECT_EQ(list.fetch(ZQ_ContextListBody), nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(list.insert(TEST_ItemNote, Element::allocate_int(4)), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind(std::string(name.c_str()) + "(90103) not recognized by ", 0), 0u) << err;
    EXPECT_NE(err.find("ContextList"), std::string::npos) << err;
    EXPECT_EQ(err.back(), '\n');
    std::string prog = programName();
    EXPECT_TRUE(log.has(prog + ": 7628-591 TEST_ItemNote (90103) not recognized by fetch()\n"));
    EXPECT_TRUE(log.has(prog + ": 7628-591 ZQ_ContextListBody (5001) not recognized by fetch()\n"));
    EXPECT_TRUE(log.has(prog + ": 7628-592 TEST_ItemNote (90103) not recognized by insert()\n"));
    EXPECT_EQ(list.ownsElements, 1);
}

TEST_F(ContextListTest, InsertOfTheBodyEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The fatal exit leaves the log buffer behind: in a directory of the
    // test's own, which the re-run child finds in its environment.
    const bool parent = std::getenv("TARV_LOG_DUMP_DIR") == nullptr;
    if (parent) {
        std::string dir = testing::TempDir() + "contextlist-fatal-XXXXXX";
        ASSERT_NE(mkdtemp(dir.data()), nullptr);
        setenv("TARV_LOG_DUMP_DIR", dir.c_str(), 1);
    }
    ItemList list;
    EXPECT_DEATH(list.insert(ZQ_ContextListBody, Element::allocate_int(1)), "decode");
    if (parent) {
        std::filesystem::remove_all(std::getenv("TARV_LOG_DUMP_DIR"));
        unsetenv("TARV_LOG_DUMP_DIR");
    }
}

}  // namespace
