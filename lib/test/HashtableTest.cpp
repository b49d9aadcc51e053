/*
 * Pins down the observable behaviour of Hashtable: when it grows, what its return values mean, and
 * who owns the stored values. Each test builds its own table, so no state passes between them.
 * Keys come from one name generator, which lets a test rebuild a key from its number instead of
 * keeping it. The later tests compare the table with a std::map holding the same entries, by
 * lookup and by full traversal.
 */
#include "lib/Hashtable.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

#include "runtime/base/String.h"

namespace {

struct Usage {
    double cpu = 0;
};

using UsageTable = Hashtable<string, Usage *, hashfunction<string>, std::equal_to<string>>;

// Every key in one chain.
struct SameBucket {
    size_t operator()(const string &) const { return 7; }
};

string nameOf(int n) { return string::format("user%04d.group.with.a.long.name", n); }

}  // namespace

TEST(HashtableTest, FreshTableHas47BucketsAndGrowsOnlyPast35Entries) {
    UsageTable table;
    EXPECT_EQ(table.bucketCount(), 47u);
    EXPECT_EQ(table.size(), 0);
    EXPECT_EQ(table.growThreshold(), 35);
    EXPECT_FLOAT_EQ(table.maxLoad(), 0.75f);
    // Sized up front, so the addresses handed to the table stay valid.
    std::vector<Usage> usages(40);
    for (int n = 0; n < 35; ++n) ASSERT_EQ(table.insert(nameOf(n), &usages[n]), 1);
    EXPECT_EQ(table.bucketCount(), 47u);
    // 47 * 0.75 is 35.25, cut to 35, so the 36th entry is the first to trigger growth; 113 buckets
    // then give 84.
    EXPECT_EQ(table.insert(nameOf(35), &usages[35]), 1);
    EXPECT_EQ(table.bucketCount(), 113u);
    EXPECT_EQ(table.growThreshold(), 84);
    EXPECT_EQ(table.size(), 36);
    for (int n = 0; n < 36; ++n) {
        Usage **found = table.find(nameOf(n));
        ASSERT_NE(found, nullptr) << n;
        // Growth has to carry each key over with its own pointer.
        EXPECT_EQ(*found, &usages[n]);
    }
}

TEST(HashtableTest, BucketCountIsTheFirstOfTheListAboveTheHint) {
    struct Case {
        size_t hint, buckets;
    };
    // The hint must be exceeded, not just met: 16 gives 17 buckets, but 17 already gives 47.
    for (Case c : {Case{0, 17}, Case{16, 17}, Case{17, 47}, Case{18, 47}, Case{46, 47},
                   Case{47, 113}, Case{12281, 24499}, Case{24498, 24499}}) {
        UsageTable table(c.hint);
        EXPECT_EQ(table.bucketCount(), c.buckets) << c.hint;
        // Integer division rounds down as the table does: 17 * 3 / 4 is 12.
        EXPECT_EQ(table.growThreshold(), static_cast<int>(c.buckets * 3 / 4)) << c.hint;
    }
}

TEST(HashtableTest, InsertFindReplaceAndRemove) {
    UsageTable table;
    Usage a, b;
    string key("alice");
    EXPECT_EQ(table.find(key), nullptr);
    EXPECT_EQ(table.remove(key), 0);
    EXPECT_EQ(table.insert(key, &a), 1);
    // A return of 0 means the value was replaced, so the size stays at 1.
    EXPECT_EQ(table.insert(string("alice"), &b), 0);  // equal text: the same entry
    EXPECT_EQ(table.size(), 1);
    EXPECT_EQ(*table.find(string("alice")), &b);
    EXPECT_EQ(table.find(string("Alice")), nullptr);
    *table.find(key) = &a;  // updated in place
    EXPECT_EQ(*table.find(key), &a);
    EXPECT_EQ(table.remove(string("alice")), 1);
    EXPECT_EQ(table.remove(key), 0);
    EXPECT_EQ(table.size(), 0);
    EXPECT_EQ(table.find(key), nullptr);
}

TEST(HashtableTest, OneLongChainKeepsEveryEntryApart) {
    // The hash ignores the key, so growing cannot split the chain and only key comparison tells
    // entries apart.
    Hashtable<string, int, SameBucket> table;
    for (int n = 0; n < 100; ++n) ASSERT_EQ(table.insert(nameOf(n), n), 1);
    EXPECT_EQ(table.bucketCount(), 383u);  // grew twice on the way
    // Removes 0, 3, ... 99, which is 34 entries, leaving 66.
    for (int n = 0; n < 100; n += 3) ASSERT_EQ(table.remove(nameOf(n)), 1);
    for (int n = 0; n < 100; ++n) {
        int *v = table.find(nameOf(n));
        if (n % 3 == 0) {
            EXPECT_EQ(v, nullptr) << n;
        } else {
            ASSERT_NE(v, nullptr) << n;
            EXPECT_EQ(*v, n);
        }
    }
    EXPECT_EQ(table.size(), 66);
}

TEST(HashtableTest, ForEachVisitsEveryEntryOnce) {
    Hashtable<string, int> table;
    std::map<string, int> expected;
    for (int n = 0; n < 50; ++n) {
        table.insert(nameOf(n), n * n);
        expected[nameOf(n)] = n * n;
    }
    std::map<string, int> seen;
    // emplace reports false for a key already seen, which catches a double visit; the map
    // comparison catches a missed one.
    table.forEach([&](const string &k, int &v) { EXPECT_TRUE(seen.emplace(k, v).second); });
    EXPECT_EQ(seen, expected);
}

TEST(HashtableTest, ClearEmptiesAndTheTableStaysUsable) {
    Hashtable<string, int> table;
    for (int n = 0; n < 60; ++n) table.insert(nameOf(n), n);
    // Taken after growth, since 60 entries exceed 35; clear must keep this count.
    size_t buckets = table.bucketCount();
    table.clear();
    EXPECT_EQ(table.size(), 0);
    EXPECT_EQ(table.bucketCount(), buckets);
    EXPECT_EQ(table.find(nameOf(5)), nullptr);
    int visits = 0;
    table.forEach([&](const string &, int &) { ++visits; });
    EXPECT_EQ(visits, 0);
    EXPECT_EQ(table.insert(nameOf(5), 55), 1);
    EXPECT_EQ(*table.find(nameOf(5)), 55);
}

TEST(HashtableTest, DestroyingTheTableLeavesTheValuesAlive) {
    // Declared outside the inner scope, so the values outlive the table that points to them.
    std::vector<std::unique_ptr<Usage>> usages;
    {
        UsageTable table;
        for (int n = 0; n < 200; ++n) {
            usages.push_back(std::make_unique<Usage>(Usage{n * 1.5}));
            table.insert(nameOf(n), usages.back().get());
        }
    }  // the sanitizer build reports a leaked node or entry
    for (int n = 0; n < 200; ++n) EXPECT_DOUBLE_EQ(usages[n]->cpu, n * 1.5);
}

TEST(HashtableTest, RandomOperationsAgreeWithAMap) {
    // A fixed seed repeats the same sequence of operations on every run.
    std::mt19937 random(4711u);
    Hashtable<string, int> table;
    std::map<string, int> model;
    for (int op = 0; op < 20000; ++op) {
        string key = nameOf(static_cast<int>(random() % 1500));
        int value = static_cast<int>(random());
        switch (random() % 3) {
            case 0:
                // The model is asked before it is updated, otherwise every insert would look like
                // a replacement.
                ASSERT_EQ(table.insert(key, value), model.count(key) ? 0 : 1);
                model[key] = value;
                break;
            case 1:
                ASSERT_EQ(table.remove(key), static_cast<int>(model.erase(key)));
                break;
            default: {
                int *found = table.find(key);
                auto it = model.find(key);
                ASSERT_EQ(found != nullptr, it != model.end());
                if (found) {
                    ASSERT_EQ(*found, it->second);
                }
            }
        }
        ASSERT_EQ(table.size(), static_cast<int>(model.size()));
    }
    // Inserts and removals are equally likely, so about 750 of the 1500 keys are present, far
    // above the 287 that 383 buckets allow.
    EXPECT_GE(table.bucketCount(), 743u);
    std::map<string, int> seen;
    table.forEach([&](const string &k, int &v) { seen[k] = v; });
    EXPECT_EQ(seen, model);
}
