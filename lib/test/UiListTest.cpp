#include "lib/UiList.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <thread>
#include <vector>

namespace {

struct Item {
    int id;
};

// The elements in list order, read through the links, checked against the
// count and the back links on the way.
std::vector<int> idsOf(const UiList<Item> &list) {
    std::vector<int> ids;
    const UiLink<Item> *prev = nullptr;
    for (const UiLink<Item> *l = list.firstLink(); l; l = l->next) {
        EXPECT_EQ(l->prev, prev);
        ids.push_back(l->elem ? l->elem->id : -1);
        prev = l;
    }
    EXPECT_EQ(list.lastLink(), prev);
    EXPECT_EQ(static_cast<int>(ids.size()), list.count());
    EXPECT_EQ(list.firstLink() == nullptr, list.count() == 0);
    return ids;
}

void fill(UiList<Item> &list, std::initializer_list<Item *> items) {
    for (Item *i : items) list.insert_last(i);
}

// A list that walks with a cursor other than its own, as derived lists may.
class OtherCursorList : public UiList<Item> {
public:
    cursor_t *get_cur() override { return &walk; }
    cursor_t walk = nullptr;
};

}  // namespace

TEST(UiListTest, NextWalksFromTheCursor) {
    Item a{1}, b{2};
    UiList<Item> list;
    EXPECT_EQ(list.next(), nullptr);
    EXPECT_EQ(*list.get_cur(), nullptr);
    list.insert_last(&a);
    list.insert_last(&b);
    EXPECT_EQ((*list.get_cur())->elem, &b);  // the cursor follows the insert
    EXPECT_EQ(list.next(), nullptr);
    EXPECT_EQ(list.next(), nullptr);
    *list.get_cur() = nullptr;
    EXPECT_EQ(list.next(), &a);
    EXPECT_EQ(list.next(), &b);
    EXPECT_EQ(list.next(), nullptr);
    EXPECT_EQ((*list.get_cur())->elem, &b);  // stays on the last link
}

TEST(UiListTest, InsertFirstAndLastKeepTheLinksConsistent) {
    Item a{1}, b{2}, c{3};
    UiList<Item> list;
    list.insert_first(&a);
    EXPECT_EQ(list.firstLink(), list.lastLink());
    EXPECT_EQ(list.count(), 1);
    list.insert_first(&b);
    EXPECT_EQ((*list.get_cur())->elem, &b);
    list.insert_last(&c);
    EXPECT_EQ(idsOf(list), (std::vector<int>{2, 1, 3}));

    UiList<Item>::cursor_t mine = nullptr;
    Item d{4};
    list.insert_last(&d, mine);
    EXPECT_EQ(mine, list.lastLink());
    EXPECT_EQ(idsOf(list), (std::vector<int>{2, 1, 3, 4}));
}

TEST(UiListTest, DeleteFirstAndLastHandBackTheEnds) {
    Item a{1}, b{2}, c{3};
    UiList<Item> list;
    EXPECT_EQ(list.delete_first(), nullptr);
    EXPECT_EQ(list.delete_last(), nullptr);
    fill(list, {&a, &b, &c});
    EXPECT_EQ(list.delete_first(), &a);
    EXPECT_EQ(list.delete_last(), &c);
    EXPECT_EQ(idsOf(list), (std::vector<int>{2}));
    EXPECT_EQ(list.delete_first(), &b);
    EXPECT_EQ(list.firstLink(), nullptr);
    EXPECT_EQ(list.lastLink(), nullptr);
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(list.next(), nullptr);
}

TEST(UiListTest, DeletingTheEndsLeavesNoCursorOnAFreedLink) {
    Item a{1}, b{2}, c{3};
    UiList<Item> list;
    fill(list, {&a, &b, &c});
    // The cursor is on c after the inserts; removing c moves it to b.
    EXPECT_EQ(list.delete_last(), &c);
    EXPECT_EQ((*list.get_cur())->elem, &b);
    *list.get_cur() = list.firstLink();
    EXPECT_EQ(list.delete_first(), &a);
    EXPECT_EQ(*list.get_cur(), nullptr);  // the walk restarts at the new head
    EXPECT_EQ(list.next(), &b);
    // A cursor elsewhere is not touched.
    list.insert_last(&c);
    *list.get_cur() = list.lastLink();
    EXPECT_EQ(list.delete_first(), &b);
    EXPECT_EQ((*list.get_cur())->elem, &c);
}

TEST(UiListTest, RemovingWhileWalkingContinuesWithTheFollower) {
    struct Case {
        const char *what;
        int removeId;
        bool byElement;
        std::vector<int> seenAfter;  // what the walk yields after the removal
        std::vector<int> remaining;
    };
    const Case cases[] = {
        {"head by element", 1, true, {2, 3, 4}, {2, 3, 4}},
        {"middle by element", 2, true, {3, 4}, {1, 3, 4}},
        {"tail by element", 4, true, {}, {1, 2, 3}},
        {"head by cursor", 1, false, {2, 3, 4}, {2, 3, 4}},
        {"middle by cursor", 3, false, {4}, {1, 2, 4}},
        {"tail by cursor", 4, false, {}, {1, 2, 3}},
    };
    for (const Case &c : cases) {
        Item items[] = {{1}, {2}, {3}, {4}};
        UiList<Item> list;
        fill(list, {&items[0], &items[1], &items[2], &items[3]});
        UiList<Item>::cursor_t walk = nullptr;
        Item *e = nullptr;
        while ((e = list.next(walk)) && e->id != c.removeId) {
        }
        ASSERT_NE(e, nullptr) << c.what;
        if (c.byElement) {
            EXPECT_EQ(list.delete_elem(e, walk), e) << c.what;
        } else {
            list.delete_next(walk);
        }
        std::vector<int> seen;
        while ((e = list.next(walk))) seen.push_back(e->id);
        EXPECT_EQ(seen, c.seenAfter) << c.what;
        EXPECT_EQ(idsOf(list), c.remaining) << c.what;
    }
}

TEST(UiListTest, DeleteElemOfAnAbsentElementOnlyMovesTheCursor) {
    Item a{1}, b{2}, absent{9};
    UiList<Item> list;
    UiLink<Item> stale;
    UiList<Item>::cursor_t c = &stale;
    EXPECT_EQ(list.delete_elem(&absent, c), nullptr);
    EXPECT_EQ(c, nullptr);
    fill(list, {&a, &b});
    EXPECT_EQ(list.delete_elem(&absent, c), nullptr);
    EXPECT_EQ(c, list.lastLink());
    EXPECT_EQ(idsOf(list), (std::vector<int>{1, 2}));
}

TEST(UiListTest, DeleteElemStopsAtANullElement) {
    Item a{1}, b{2};
    UiList<Item> list;
    fill(list, {&a, nullptr, &b});
    UiList<Item>::cursor_t c = nullptr;
    EXPECT_EQ(list.delete_elem(&b, c), nullptr);
    EXPECT_EQ(idsOf(list), (std::vector<int>{1, -1, 2}));
    EXPECT_EQ(list.delete_elem(&a, c), &a);
    EXPECT_EQ(c, nullptr);
}

TEST(UiListTest, DeleteElemRemovesOnlyTheFirstOccurrence) {
    Item a{1}, b{2};
    UiList<Item> list;
    fill(list, {&a, &b, &a});
    UiList<Item>::cursor_t c = nullptr;
    EXPECT_EQ(list.delete_elem(&a, c), &a);
    EXPECT_EQ(idsOf(list), (std::vector<int>{2, 1}));
}

TEST(UiListTest, DeleteNextOnTheListsOwnCursor) {
    Item a{1}, b{2}, c{3};
    UiList<Item> list;
    list.delete_next();  // empty: nothing happens
    fill(list, {&a, &b, &c});
    *list.get_cur() = nullptr;
    list.delete_next();  // cursor null: nothing happens
    EXPECT_EQ(list.count(), 3);
    list.next();
    list.next();  // on b
    list.delete_next();
    EXPECT_EQ((*list.get_cur())->elem, &a);
    EXPECT_EQ(list.next(), &c);
    EXPECT_EQ(idsOf(list), (std::vector<int>{1, 3}));
}

TEST(UiListTest, DestroyFreesTheLinksAndKeepsTheElements) {
    auto *a = new Item{1};
    auto *b = new Item{2};
    {
        UiList<Item> list;
        fill(list, {a, b});
        list.destroy();
        EXPECT_EQ(list.count(), 0);
        EXPECT_EQ(list.firstLink(), nullptr);
        EXPECT_EQ(*list.get_cur(), nullptr);
        EXPECT_EQ(list.next(), nullptr);
        fill(list, {b, a});  // the destructor frees these links
    }
    EXPECT_EQ(a->id + b->id, 3);  // still alive (the sanitizer build checks)
    delete a;
    delete b;
}

// Many more links than one block holds, removed from the middle and the
// ends and added again at both ends, against a model of the order: links
// given back and used again never join two places of the list.
TEST(UiListTest, LongListsKeepTheirOrderAsLinksAreGivenBackAndUsedAgain) {
    std::vector<Item> items(5000);
    for (int i = 0; i < 5000; ++i) items[i].id = i;
    UiList<Item> list;
    std::vector<int> model;
    for (int i = 0; i < 3000; ++i) {
        list.insert_last(&items[i]);
        model.push_back(i);
    }
    for (int i = 0; i < 3000; i += 3) {
        UiList<Item>::cursor_t c = nullptr;
        ASSERT_EQ(list.delete_elem(&items[i], c), &items[i]);
    }
    std::erase_if(model, [](int id) { return id % 3 == 0; });
    for (int i = 3000; i < 5000; ++i) {
        if (i % 2) {
            list.insert_first(&items[i]);
            model.insert(model.begin(), i);
        } else {
            list.insert_last(&items[i]);
            model.push_back(i);
        }
    }
    list.delete_first();
    list.delete_last();
    model.erase(model.begin());
    model.pop_back();
    EXPECT_EQ(idsOf(list), model);
    // Emptied, the list starts again from nothing.
    while (list.count()) list.delete_first();
    fill(list, {&items[7], &items[8]});
    EXPECT_EQ(idsOf(list), (std::vector<int>{7, 8}));
}

// Links given back on a thread other than their list's, and by a thread
// that then ended, serve the lists made after on any thread.
TEST(UiListTest, LinksGivenBackOnOtherThreadsServeTheListsMadeAfter) {
    std::vector<Item> items(6000);
    for (int i = 0; i < 6000; ++i) items[i].id = i;
    auto build = [&](UiList<Item> &list, int from, int to) {
        for (int i = from; i < to; ++i) list.insert_last(&items[i]);
    };
    auto ids = [](int from, int to) {
        std::vector<int> out;
        for (int i = from; i < to; ++i) out.push_back(i);
        return out;
    };
    UiList<Item> first, second;
    std::thread([&] { build(first, 0, 3000); }).join();
    build(second, 3000, 6000);
    [[maybe_unused]] const size_t sharedBefore = ui_list::sharedLinks();
    std::thread([&] {
        while (first.count()) first.delete_first();
        for (int i = 0; i < 1500; ++i) second.delete_last();
    }).join();
#if !defined(TARVEX_LINKS_OF_THEIR_OWN)
    // The thread only gave links back: at its end all of them are shared.
    EXPECT_EQ(ui_list::sharedLinks() - sharedBefore, 4500u);
#endif
    EXPECT_EQ(idsOf(second), ids(3000, 4500));
    UiList<Item> third;
    build(third, 0, 3000);
    std::thread([&] { build(first, 4500, 6000); }).join();
    EXPECT_EQ(idsOf(third), ids(0, 3000));
    EXPECT_EQ(idsOf(first), ids(4500, 6000));
    EXPECT_EQ(idsOf(second), ids(3000, 4500));
}

TEST(UiListTest, ASuppliedCursorIsTheOneThatWalksAndIsKeptValid) {
    Item a{1}, b{2}, c{3};
    OtherCursorList list;
    fill(list, {&a, &b, &c});
    EXPECT_EQ(list.walk, list.lastLink());
    list.walk = nullptr;
    EXPECT_EQ(list.next(), &a);
    EXPECT_EQ(list.next(), &b);
    EXPECT_EQ(list.delete_elem(&b), &b);
    EXPECT_EQ(list.next(), &c);
    EXPECT_EQ(list.delete_last(), &c);  // the cursor stood on c
    EXPECT_EQ(list.walk, list.firstLink());
    list.destroy();
    EXPECT_EQ(list.walk, nullptr);
}

// The successor list of a job step: adding appends with insert_last, and
// removing uses delete_elem with the list's own cursor.
TEST(UiListTest, SuccessorListAddAndRemove) {
    Item s1{1}, s2{2}, s3{3};
    UiList<Item> succ;
    auto addSucc = [&](Item *s) { succ.insert_last(s); };
    auto removeSucc = [&](Item *s) { return succ.delete_elem(s, *succ.get_cur()); };
    addSucc(&s1);
    addSucc(&s2);
    addSucc(&s3);
    EXPECT_EQ((*succ.get_cur())->elem, &s3);
    EXPECT_EQ(removeSucc(&s2), &s2);
    EXPECT_EQ((*succ.get_cur())->elem, &s1);  // the list's cursor is left before the removed one
    EXPECT_EQ(removeSucc(&s2), nullptr);      // a second removal finds nothing
    EXPECT_EQ(idsOf(succ), (std::vector<int>{1, 3}));
    // A walk of the successors that removes each one as it goes sees them all.
    *succ.get_cur() = nullptr;
    std::vector<int> seen;
    while (Item *s = succ.next()) {
        seen.push_back(s->id);
        removeSucc(s);
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 3}));
    EXPECT_EQ(succ.count(), 0);
}
