/*
 * Exercises a typed path layer over a B-tree of untyped element pointers. A locate call records in
 * a path vector where it stopped, and an insert or delete then acts at that recorded place without
 * being given a key, so a locate has to come first. A change uses the path up, and the next step
 * starts with a new locate. The tree stores bare pointers and frees no element, so the tests keep
 * their elements in a vector of unique pointers or on the stack. The last test runs the same
 * random operations on the tree and on an ordered map and compares the two.
 */
#include "lib/BTreePath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "runtime/model/BTree.h"

namespace {

// Only id takes part in ordering. serial is the element's index in the owning vector at the time
// it was made.
struct Job {
    string id;
    int serial = 0;
};

using PathVector = SimpleVector<BT_Path::PList>;

// The stored element comes first and the key second, so a negative result means the element sorts
// before the key. The key is a bare string, not a Job.
int jobCompare(void *element, void *key) {
    return static_cast<Job *>(element)->id.compare(*static_cast<string *>(key));
}

// Keys that sort as their numbers do.
string keyOf(int n) { return string::format("host.%06d", n); }

// The daemon's find-or-insert: answers the element that holds key, made
// and inserted when there was none.
Job *findOrInsert(BTreePath<Job, string> &tree, const string &key,
                  std::vector<std::unique_ptr<Job>> &owned, bool &inserted) {
    // Starts empty and may grow. A second argument of 0 gives a vector that cannot grow.
    PathVector path(0, 5);
    string copy(key);
    Job *found = tree.locate_value(path, &copy);
    inserted = false;
    if (found) return found;
    // Each Job has its own heap block, so growth of the vector moves the unique pointers but not
    // the Jobs, and the pointers held by the tree stay valid.
    owned.push_back(std::make_unique<Job>(Job{key, static_cast<int>(owned.size())}));
    // The path still stands where the failed lookup ended, which is where the new element belongs.
    // EXPECT is used because ASSERT macros need a function that returns void.
    EXPECT_EQ(tree.insert_element(path, owned.back().get()), 1);
    inserted = true;
    path.clear();
    return owned.back().get();
}

// Answers whether the key was found and taken out. The Job stays in its owner, so inserting the
// same key later makes a second Job.
bool remove(BTreePath<Job, string> &tree, const string &key) {
    PathVector path(0, 5);
    string copy(key);
    if (!tree.locate_value(path, &copy)) return false;
    return tree.delete_element(path) == 1;
}

// Both locate calls share one path: the first sets it and the next ones advance it. The ids are
// copied, so the result stays valid when the tree changes.
std::vector<string> walk(BTreePath<Job, string> &tree) {
    std::vector<string> ids;
    PathVector path(0, 5);
    for (Job *j = tree.locate_first(path); j; j = tree.locate_next(path)) ids.push_back(j->id);
    return ids;
}

}  // namespace

TEST(BTreePathTest, LookupInAnEmptyTreeLeavesThePathReadyForInsert) {
    BTree tree(jobCompare);
    BTreePath<Job, string> jobs(&tree);
    PathVector path(0, 5);
    string key("job.1");
    EXPECT_EQ(jobs.locate_value(path, &key), nullptr);
    Job job{"job.1"};
    EXPECT_EQ(jobs.insert_element(path, &job), 1);
    EXPECT_EQ(tree.count(), 1);
    PathVector again(0, 5);
    EXPECT_EQ(jobs.locate_value(again, &key), &job);
}

TEST(BTreePathTest, AnEmptyTreeHasNothingToWalkOrDelete) {
    BTree tree(jobCompare);
    BTreePath<Job, string> jobs(&tree);
    PathVector path(0, 5);
    EXPECT_EQ(jobs.locate_first(path), nullptr);
    EXPECT_EQ(path.size(), 0);
    // A path with no entries gives the walk nothing to advance from, so the answer is null and not
    // the first element.
    EXPECT_EQ(jobs.locate_next(path), nullptr);
    EXPECT_EQ(jobs.delete_element(path), 0);
    string key("x");
    jobs.locate_value(path, &key);
    EXPECT_EQ(jobs.delete_element(path), 0);  // a miss stands on no element
    EXPECT_EQ(tree.count(), 0);
}

TEST(BTreePathTest, LookupsCompareKeyText) {
    BTree tree(jobCompare);
    BTreePath<Job, string> jobs(&tree);
    std::vector<std::unique_ptr<Job>> owned;
    bool inserted = false;
    Job *first = findOrInsert(jobs, string("node01.cluster.example.0.7"), owned, inserted);
    EXPECT_TRUE(inserted);
    string other("node01.cluster.example.0.7");  // another object, same text
    Job *second = findOrInsert(jobs, other, owned, inserted);
    EXPECT_FALSE(inserted);
    EXPECT_EQ(first, second);
    EXPECT_EQ(tree.count(), 1);
    PathVector path(0, 5);
    // The stored id is longer than this prefix, so the comparison gives a positive number. Only a
    // result of zero counts as a hit.
    string prefix("node01.cluster.example.0");
    EXPECT_EQ(jobs.locate_value(path, &prefix), nullptr);
}

TEST(BTreePathTest, DeleteTakesTheElementOutAndLeavesItAlive) {
    BTree tree(jobCompare);
    BTreePath<Job, string> jobs(&tree);
    std::vector<std::unique_ptr<Job>> owned;
    bool inserted = false;
    // Insertion order fixes the index in owned: key 5 is at 0, key 1 at 1 and key 3 at 2, which
    // the last check relies on.
    for (int n : {5, 1, 3}) findOrInsert(jobs, keyOf(n), owned, inserted);
    EXPECT_TRUE(remove(jobs, keyOf(3)));
    EXPECT_FALSE(remove(jobs, keyOf(3)));
    EXPECT_EQ(tree.count(), 2);
    EXPECT_EQ(walk(jobs), (std::vector<string>{keyOf(1), keyOf(5)}));
    EXPECT_EQ(owned[2]->id, keyOf(3));  // the removed element is untouched
}

TEST(BTreePathTest, OrderedWalkVisitsEveryElementInKeyOrder) {
    BTree tree(jobCompare, 3);
    BTreePath<Job, string> jobs(&tree);
    std::vector<std::unique_ptr<Job>> owned;
    bool inserted = false;
    std::vector<string> expected;
    for (int n = 0; n < 200; ++n) {
        // 37 and 200 share no factor, so each number from 0 to 199 comes up once, in scattered
        // order: 0, 37, 74, 111, 148, 185, 22 and so on.
        findOrInsert(jobs, keyOf((n * 37) % 200), owned, inserted);
        expected.push_back(keyOf(n));
    }
    // With three keys and four children per node, three levels hold at most 63 elements, so 200
    // need at least four.
    EXPECT_GT(tree.depth(), 3);
    EXPECT_EQ(walk(jobs), expected);
    // Past the end the walk stays at its end.
    PathVector path(0, 5);
    for (Job *j = jobs.locate_first(path); j; j = jobs.locate_next(path)) {
    }
    EXPECT_EQ(jobs.locate_next(path), nullptr);
}

TEST(BTreePathTest, WalkAndDeleteEmptiesTheTree) {
    for (int maxKeys : {2, 5, BTree::kMaxKeys}) {
        BTree tree(jobCompare, maxKeys);
        BTreePath<Job, string> jobs(&tree);
        std::vector<std::unique_ptr<Job>> owned;
        bool inserted = false;
        for (int n = 0; n < 500; ++n) findOrInsert(jobs, keyOf(n), owned, inserted);
        // Delete every second element where the walk stands on it. A change
        // empties the path, so the walk resumes at the first element past
        // the removed key.
        std::vector<string> kept;
        PathVector path(0, 5);
        // Alternates between keeping and deleting, starting with keeping: host.000000 stays,
        // host.000001 goes. Of 500 elements 250 remain.
        bool drop = false;
        for (Job *j = jobs.locate_first(path); j;) {
            if (!drop) {
                kept.push_back(j->id);
                j = jobs.locate_next(path);
                drop = true;
                continue;
            }
            // Copied because j is about to move on, while the restart still needs the removed key
            // for comparison.
            string key(j->id);
            ASSERT_EQ(jobs.delete_element(path), 1);
            EXPECT_EQ(path.size(), 0);
            EXPECT_EQ(jobs.locate_next(path), nullptr);
            drop = false;
            // After host.000001 is deleted, the walk starts over, skips host.000000 and stops at
            // host.000002.
            j = jobs.locate_first(path);
            while (j && j->id.compare(key) < 0) j = jobs.locate_next(path);
        }
        EXPECT_EQ(walk(jobs), kept) << maxKeys;
        EXPECT_EQ(tree.count(), 250) << maxKeys;
        // Locating the first element again on each round refills the path that the previous delete
        // emptied.
        while (Job *j = jobs.locate_first(path)) {
            ASSERT_NE(j, nullptr);
            ASSERT_EQ(jobs.delete_element(path), 1) << maxKeys;
        }
        EXPECT_EQ(tree.count(), 0) << maxKeys;
        EXPECT_EQ(tree.depth(), 1) << maxKeys;
        EXPECT_TRUE(walk(jobs).empty());
    }
}

TEST(BTreePathTest, ClearEmptiesTheTreeAtOnceAndLeavesItUsable) {
    BTree tree(jobCompare, 3);
    BTreePath<Job, string> jobs(&tree);
    std::vector<std::unique_ptr<Job>> owned;
    bool inserted = false;
    for (int n = 0; n < 300; ++n) findOrInsert(jobs, keyOf(n), owned, inserted);
    // Makes sure the clear has more than a single node to release.
    ASSERT_GT(tree.depth(), 1);
    tree.clear();
    EXPECT_EQ(tree.count(), 0);
    EXPECT_EQ(tree.depth(), 1);
    EXPECT_TRUE(walk(jobs).empty());
    EXPECT_EQ(owned.size(), 300u);  // the elements are untouched
    // Key 7 was inserted before the clear and its old Job is still owned, yet the tree must treat
    // the key as new.
    findOrInsert(jobs, keyOf(7), owned, inserted);
    EXPECT_TRUE(inserted);
    EXPECT_EQ(walk(jobs), std::vector<string>{keyOf(7)});
}

TEST(BTreePathTest, SuppliedCompareOverridesTheTreesOwn) {
    BTree tree(nullptr);
    BTreePath<Job, string> jobs(&tree);
    PathVector path(0, 5);
    string key("a");
    // With no compare function the lookup gives up with an empty path. The next miss, with one
    // supplied, leaves a path that the insert can use.
    EXPECT_EQ(jobs.locate_value(path, &key), nullptr);
    EXPECT_EQ(path.size(), 0);
    EXPECT_EQ(jobs.locate_value(path, &key, jobCompare), nullptr);
    Job a{"a"};
    ASSERT_EQ(jobs.insert_element(path, &a), 1);
    EXPECT_EQ(jobs.locate_value(path, &key, jobCompare), &a);
}

TEST(BTreePathTest, APathVectorThatMayNotGrowChangesNothing) {
    BTree tree(jobCompare);
    BTreePath<Job, string> jobs(&tree);
    Job a{"a"};
    // A growth step of 0 leaves no room for even one entry, so a lookup cannot record a place and
    // the insert is refused.
    PathVector frozen(0, 0);
    string key("a");
    EXPECT_EQ(jobs.locate_value(frozen, &key), nullptr);
    EXPECT_EQ(jobs.insert_element(frozen, &a), 0);
    EXPECT_EQ(jobs.locate_first(frozen), nullptr);
    EXPECT_EQ(tree.count(), 0);
}

TEST(BTreePathTest, InsertNeedsAPathIntoThisTree) {
    BTree tree(jobCompare);
    BTree other(jobCompare);
    BTreePath<Job, string> jobs(&tree);
    BTreePath<Job, string> others(&other);
    Job a{"a"}, b{"b"};
    PathVector path(0, 5);
    string key("a");
    // This path is a valid insert position, but in the other tree.
    others.locate_value(path, &key);
    EXPECT_EQ(jobs.insert_element(path, &a), 0);
    PathVector empty(0, 5);
    EXPECT_EQ(jobs.insert_element(empty, &a), 0);
    // A hit on an inner element is no place for an insert.
    std::vector<std::unique_ptr<Job>> owned;
    BTree small(jobCompare, 2);
    BTreePath<Job, string> smalls(&small);
    bool inserted = false;
    for (int n = 0; n < 3; ++n) findOrInsert(smalls, keyOf(n), owned, inserted);
    // Three keys do not fit a node of two, so the root splits: host.000001 moves up and the other
    // two become leaves.
    ASSERT_EQ(small.depth(), 2);
    string middle = keyOf(1);
    ASSERT_NE(smalls.locate_value(path, &middle), nullptr);
    EXPECT_EQ(path.size(), 1);  // found in the root
    EXPECT_EQ(smalls.insert_element(path, &b), 0);
    EXPECT_EQ(small.count(), 3);
}

TEST(BTreePathTest, DestroyingAPathFreesItsPartsButNoElement) {
    BTree tree(jobCompare);
    std::vector<std::unique_ptr<Job>> owned;
    {
        auto jobs = std::make_unique<BTreePath<Job, string>>(&tree);
        bool inserted = false;
        for (int n = 0; n < 40; ++n) findOrInsert(*jobs, keyOf(n), owned, inserted);
        // Fills the object's own path member, so that its destructor has entries to free.
        ASSERT_NE(jobs->locate_first(jobs->path), nullptr);
        EXPECT_GT(jobs->path.size(), 0);
        EXPECT_EQ(jobs->lock.value(), 1);
    }  // the sanitizer build reports a leaked lock or path entry
    // Reading the ids touches each Job after the path object is gone.
    for (int n = 0; n < 40; ++n) EXPECT_EQ(owned[n]->id, keyOf(n));
    BTreePath<Job, string> again(&tree);
    EXPECT_EQ(walk(again).size(), 40u);
}

namespace {
// Sixteen bytes hold up to fifteen characters and the terminating null that strcmp needs.
struct Adapter {
    char address[16];
};
int addressCompare(void *record, void *key) {
    return std::strcmp(static_cast<Adapter *>(record)->address, static_cast<char *>(key));
}
}  // namespace

TEST(BTreePathTest, TextKeysWorkThroughACharPath) {
    BTree tree(addressCompare);
    BTreePath<Adapter, char> adapters(&tree);
    Adapter a{"10.0.0.2"}, b{"10.0.0.10"};
    PathVector path(0, 5);
    for (Adapter *x : {&a, &b}) {
        ASSERT_EQ(adapters.locate_value(path, x->address), nullptr);
        ASSERT_EQ(adapters.insert_element(path, x), 1);
    }
    EXPECT_EQ(adapters.locate_value(path, "10.0.0.2"), &a);
    EXPECT_EQ(adapters.locate_first(path), &b);  // strcmp order
}

// The tree against an ordered map under a long random mix of finds,
// inserts, deletes and walks, at several node sizes.
TEST(BTreePathTest, RandomOperationsAgreeWithAnOrderedMap) {
    for (int maxKeys : {2, 3, 4, 7, BTree::kMaxKeys}) {
        SCOPED_TRACE(testing::Message() << "maxKeys " << maxKeys);
        // A fixed seed per node size makes the sequence of operations repeatable.
        std::mt19937 random(20240607u + static_cast<unsigned>(maxKeys));
        BTree tree(jobCompare, maxKeys);
        BTreePath<Job, string> jobs(&tree);
        std::vector<std::unique_ptr<Job>> owned;
        std::map<string, Job *> model;
        // Ten times fewer keys than operations, so keys recur and both hits and misses are common.
        const int keySpace = 3000;
        for (int op = 0; op < 30000; ++op) {
            string key = keyOf(static_cast<int>(random() % keySpace));
            // 0 to 4 inserts, 5 to 8 removes and 9 only looks up. A key tends to be present five
            // ninths of the time, so the tree hovers near 1667 elements.
            unsigned choice = random() % 10;
            if (choice < 5) {
                bool inserted = false;
                Job *j = findOrInsert(jobs, key, owned, inserted);
                auto it = model.find(key);
                if (it == model.end()) {
                    ASSERT_TRUE(inserted) << key.c_str();
                    model.emplace(key, j);
                } else {
                    ASSERT_FALSE(inserted) << key.c_str();
                    ASSERT_EQ(it->second, j) << key.c_str();
                }
            } else if (choice < 9) {
                // Both sides change their own container inside the assertion, and the macro
                // evaluates each once.
                ASSERT_EQ(remove(jobs, key), model.erase(key) == 1) << key.c_str();
            } else {
                PathVector path(0, 5);
                auto it = model.find(key);
                ASSERT_EQ(jobs.locate_value(path, &key), it == model.end() ? nullptr : it->second);
                // A hit in an inner node ends the path early, so its length may be less than the
                // depth.
                ASSERT_LE(path.size(), tree.depth());
            }
            ASSERT_EQ(tree.count(), static_cast<int>(model.size()));
            if (op % 1000 == 999) {
                std::vector<string> expected;
                for (const auto &entry : model) expected.push_back(entry.first);
                ASSERT_EQ(walk(jobs), expected) << "after op " << op;
                int n = tree.count();
                int minKeys = maxKeys / 2;
                if (n > 0) {
                    // At minimum fill, a tree of depth h holds 2 * (minKeys + 1)^(h - 1) - 1
                    // elements; this solves for h. With maxKeys 4, minKeys is 2, and 161 elements
                    // give 1 + log3(81) = 5 levels. An empty tree is left out because the formula
                    // would fall below its depth of 1.
                    double bound = 1 + std::log((n + 1) / 2.0) / std::log(minKeys + 1.0);
                    // The small addend keeps a bound such as 4.9999999999 from being cut down to
                    // 4.
                    ASSERT_LE(tree.depth(), static_cast<int>(bound + 1e-9)) << n << " elements";
                    PathVector path(0, 5);
                    jobs.locate_first(path);
                    ASSERT_EQ(path.size(), tree.depth());  // the first element is in a leaf
                }
            }
        }
        // Empty it in random order and check the walk on the way down.
        std::vector<string> keys;
        // The keys are copied out first because the loop below erases from the model as it goes.
        for (const auto &entry : model) keys.push_back(entry.first);
        std::shuffle(keys.begin(), keys.end(), random);
        for (size_t i = 0; i < keys.size(); ++i) {
            ASSERT_TRUE(remove(jobs, keys[i]));
            model.erase(keys[i]);
            // A full walk is costly, so it runs after the first removal and then after each
            // further 97.
            if (i % 97 == 0) {
                std::vector<string> expected;
                for (const auto &entry : model) expected.push_back(entry.first);
                ASSERT_EQ(walk(jobs), expected);
            }
        }
        EXPECT_EQ(tree.count(), 0);
        EXPECT_EQ(tree.depth(), 1);
    }
}
