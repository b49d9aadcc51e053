/*
 * Checks SimpleVector and Vector by running small scenarios and comparing count, capacity,
 * increment and contents with fixed figures. The SimpleVector tests work mostly in memory, where
 * indexing and resize share one growth rule that an increment of 0 switches off. The Vector tests
 * pass arrays through in-memory record streams, and the helpers build a record, open it for
 * reading, or convert between bytes and 32-bit words. Encoding and decoding both go through route,
 * so a stream must be given its direction first, and a reader must step onto its record before the
 * first value is read.
 */
#include "lib/Vector.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "runtime/model/Element.h"
#include "runtime/stream/ZqStream.h"
#include "runtime/sync/Semaphore.h"

namespace {

// A long text lives on the heap, so that a copy through a freed slot shows
// up under the address sanitizer.
const char *const kLong = "a text well past the twenty-three inline characters";

// The checks are EXPECT because gtest's ASSERT returns without a value and so compiles only in
// void functions. endofrecord completes the record before the buffer is taken.
std::vector<char> encodeRecord(const std::function<int(ZqStream &)> &write) {
    auto out = NetRecordStream::overMemory();
    out->encode();
    EXPECT_TRUE(write(*out));
    EXPECT_TRUE(out->endofrecord(1));
    return out->buffer();
}

// The stream takes over its own copy of the bytes, so a caller can read one record several times.
// skiprecord must precede the first read, as it moves the stream onto the record.
std::unique_ptr<NetRecordStream> readerOver(std::vector<char> bytes) {
    auto in = NetRecordStream::overMemory(std::move(bytes));
    in->decode();
    EXPECT_TRUE(in->skiprecord());
    return in;
}

// One complete record holding the given XDR words.
std::vector<char> recordOf(const std::vector<uint32_t> &words) {
    // The header word has its top bit set to mark the last fragment and carries the byte length in
    // the other 31 bits: five words give 4 * 5 = 20, so 0x80000014.
    std::vector<uint32_t> all{0x80000000u | static_cast<uint32_t>(4 * words.size())};
    all.insert(all.end(), words.begin(), words.end());
    std::vector<char> bytes;
    for (uint32_t w : all) {
        for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(w >> shift));
    }
    return bytes;
}

std::vector<uint32_t> wordsOf(const std::vector<char> &bytes) {
    std::vector<uint32_t> words;
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        uint32_t w = 0;
        // The cast keeps a byte such as 0xfe from being sign-extended where char is signed, which
        // would set all the higher bits of the word.
        for (size_t k = 0; k < 4; ++k) w = (w << 8) | static_cast<unsigned char>(bytes[i + k]);
        words.push_back(w);
    }
    return words;
}

// sent is not const because the same route call encodes or decodes, depending on the mode of the
// stream.
template <class V>
V roundTrip(V &sent) {
    auto bytes = encodeRecord([&](ZqStream &s) { return sent.route(s); });
    V got(0, 5);
    auto in = readerOver(bytes);
    EXPECT_EQ(got.route(*in), 1);
    return got;
}

}  // namespace

TEST(SimpleVectorTest, ConstructionSetsCapacityAndAllocatesOnlyWhenPositive) {
    struct Case {
        int capacity, increment, wantCapacity;
    };
    for (Case c : {Case{0, 5, 0}, Case{4, 0, 4}, Case{-3, 5, 0}, Case{1, -1, 1}}) {
        SimpleVector<string> v(c.capacity, c.increment);
        EXPECT_EQ(v.size(), 0);
        EXPECT_EQ(v.capacity(), c.wantCapacity);
        EXPECT_EQ(v.increment(), c.increment);
    }
}

TEST(SimpleVectorTest, IndexingGrowsByDoublingOrToTheIndex) {
    struct Step {
        int index, wantCapacity, wantCount;
    };
    // An index at or past the capacity doubles it if that covers the index; otherwise the capacity
    // becomes index + 1. Index 2 on capacity 2 gives 4, index 10 on capacity 4 gives 11 because 8
    // is too small, and index 11 then gives 22. The count rises to index + 1 but does not fall, so
    // going back to 5 leaves it at 12.
    const Step steps[] = {{0, 1, 1}, {1, 2, 2}, {2, 4, 3}, {10, 11, 11}, {11, 22, 12}, {5, 22, 12}};
    SimpleVector<int> numbers(0, 5);
    SimpleVector<string> texts(0, 5);
    for (const Step &s : steps) {
        numbers[s.index] = s.index * 7;
        texts[s.index] = string(kLong) + string(s.index);
        EXPECT_EQ(numbers.capacity(), s.wantCapacity) << "index " << s.index;
        EXPECT_EQ(numbers.size(), s.wantCount) << "index " << s.index;
        EXPECT_EQ(texts.capacity(), s.wantCapacity) << "index " << s.index;
        EXPECT_EQ(texts.size(), s.wantCount) << "index " << s.index;
    }
    // Every element written survives the growth copies.
    for (const Step &s : steps) {
        EXPECT_EQ(numbers[s.index], s.index * 7);
        EXPECT_EQ(texts[s.index], string(kLong) + string(s.index));
    }
    // Slots skipped by a jump hold defaults, not garbage.
    EXPECT_EQ(numbers[7], 0);
    EXPECT_EQ(texts[7], "");
}

TEST(SimpleVectorTest, PointerArraysKeepTheirPointersThroughGrowth) {
    int a = 1, b = 2, c = 3;
    SimpleVector<int *> v(0, 5);
    v.insert(&a);
    v.insert(&b);
    v.insert(&c);
    v[20] = &a;
    EXPECT_EQ(v[0], &a);
    EXPECT_EQ(v[1], &b);
    EXPECT_EQ(v[2], &c);
    EXPECT_EQ(v[3], nullptr);
    EXPECT_EQ(v[20], &a);
    EXPECT_EQ(a + b + c, 6);  // the array never touched what it points to
}

TEST(SimpleVectorTest, NegativeIndexAnswersSlotZeroAndChangesNothing) {
    SimpleVector<int> v(4, 5);
    v[0] = 11;
    v[1] = 12;
    // INT_MIN is included because it cannot be negated in an int, so the bounds check must not
    // depend on such arithmetic.
    for (int index : {-1, -3, INT_MIN}) {
        int &slot = v[index];
        EXPECT_EQ(&slot, &v[0]) << index;
        EXPECT_EQ(v.size(), 2) << index;
        EXPECT_EQ(v.capacity(), 4) << index;
    }
    // Also on an array that has storage but no element in use yet.
    SimpleVector<int> fresh(3, 5);
    fresh[-3] = 9;
    EXPECT_EQ(fresh.size(), 0);
    EXPECT_EQ(fresh.capacity(), 3);
}

TEST(SimpleVectorTest, RefusedGrowthAnswersTheLastSlot) {
    SimpleVector<string> v(4, 0);
    v[0] = "zero";
    v[1] = "one";
    // Increment 0 forbids growth, so index 7 on capacity 4 yields slot 3 without raising the
    // count. The count has to be checked before v[3] is read below, because that index is within
    // capacity and raises the count to 4.
    string &slot = v[7];
    EXPECT_EQ(v.size(), 2);  // count unchanged
    EXPECT_EQ(v.capacity(), 4);
    slot = "written through 7";
    EXPECT_EQ(v[3], "written through 7");
    EXPECT_EQ(v.size(), 4);  // indexing 3 itself is within capacity
    // A write past the end of a full array overwrites its last element.
    v[4] = kLong;
    EXPECT_EQ(v[3], kLong);
    EXPECT_EQ(v.size(), 4);
}

// With neither storage nor growth there is no slot to return, so an index, negative or huge, gets
// a scratch element outside the array. A later access must find that element empty again.
TEST(SimpleVectorTest, NoStorageAndNoGrowthNeverWritesIntoTheArray) {
    SimpleVector<string> v(0, 0);
    v[0] = kLong;
    v[-1] = kLong;
    v[INT_MAX] = kLong;
    EXPECT_EQ(v.size(), 0);
    EXPECT_EQ(v.capacity(), 0);
    // What went through the scratch slot is not read back.
    EXPECT_EQ(v[0], "");
    EXPECT_EQ(v.insert(string("lost")), 0);
    EXPECT_EQ(v.size(), 0);
    EXPECT_EQ(v.resize(0), -1);
    const SimpleVector<string> &read = v;
    EXPECT_EQ(read[5], "");
}

TEST(SimpleVectorTest, ResizeFollowsTheGrowthRules) {
    struct Case {
        const char *what;
        int capacity, increment, count, n;
        int wantResult, wantCapacity, wantCount;
    };
    // resize answers the new count, or -1 with the array unchanged. Growth starts at n equal to
    // the capacity: on capacity 4, n = 4 or 7 doubles to 8, while n = 8 is not below 8 and goes to
    // 9. On capacity 0 doubling gives 0, so n = 0 ends at capacity 1.
    const Case cases[] = {
        {"negative", 4, 5, 2, -1, -1, 4, 2},
        {"below count keeps capacity", 4, 5, 3, 1, 1, 4, 1},
        {"within capacity", 4, 5, 1, 3, 3, 4, 3},
        {"equal to capacity doubles", 4, 5, 4, 4, 4, 8, 4},
        {"below twice doubles", 4, 5, 4, 7, 7, 8, 7},
        {"at twice goes to n+1", 4, 5, 4, 8, 8, 9, 8},
        {"far past goes to n+1", 4, 5, 0, 100, 100, 101, 100},
        {"empty array to zero", 0, 5, 0, 0, 0, 1, 0},
        {"no growth, at capacity", 4, 0, 2, 4, -1, 4, 2},
        {"no growth, below capacity", 4, 0, 3, 2, 2, 4, 2},
        {"no growth, negative increment", 4, -2, 0, 9, -1, 4, 0},
    };
    for (const Case &c : cases) {
        SimpleVector<string> v(c.capacity, c.increment);
        for (int i = 0; i < c.count; ++i) v[i] = string(kLong) + string(i);
        EXPECT_EQ(v.resize(c.n), c.wantResult) << c.what;
        EXPECT_EQ(v.capacity(), c.wantCapacity) << c.what;
        EXPECT_EQ(v.size(), c.wantCount) << c.what;
        // The bound follows size because indexing past the count would itself raise it.
        for (int i = 0; i < std::min(c.count, v.size()); ++i) {
            EXPECT_EQ(v[i], string(kLong) + string(i)) << c.what;
        }
    }
}

// resize lowers the count without resetting the elements, so code that grows an array back within
// its capacity must overwrite those slots itself if it needs defaults.
TEST(SimpleVectorTest, ShrinkingKeepsElementsConstructedForLaterUse) {
    SimpleVector<string> v(0, 5);
    v.insert(string("a"));
    v.insert(string("b"));
    v.insert(string("c"));
    EXPECT_EQ(v.resize(1), 1);
    EXPECT_EQ(v.resize(3), 3);  // the old slots come back with what they held
    EXPECT_EQ(v[2], "c");
}

TEST(SimpleVectorTest, InsertAppendsAndAnswersTheOldCount) {
    SimpleVector<int> v(0, 5);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(v.insert(i * 10), i);
    EXPECT_EQ(v.insert(99), 3);
    EXPECT_EQ(v.size(), 4);
    EXPECT_EQ(v[3], 99);
}

TEST(SimpleVectorTest, InsertOfAnOwnElementSurvivesTheGrowth) {
    SimpleVector<string> v(0, 5);
    v.insert(string(kLong));
    v.insert(string("second"));
    ASSERT_EQ(v.size(), v.capacity());  // the next insert reallocates
    // The argument refers into the storage that this insert replaces. Its text must be copied
    // before that storage is freed, or slot 2 would be built from freed memory.
    EXPECT_EQ(v.insert(v[0]), 2);
    EXPECT_EQ(v[2], kLong);
}

TEST(SimpleVectorTest, FindComparesTextAndLocateFindsTheFirstIndex) {
    SimpleVector<string> texts(0, 5);
    EXPECT_EQ(texts.find(string("x")), 0);
    texts.insert(string("alpha"));
    texts.insert(string(kLong));
    string sameText(kLong);
    EXPECT_NE(sameText.c_str(), texts[1].c_str());
    EXPECT_EQ(texts.find(sameText), 1);
    EXPECT_EQ(texts.find(string("Alpha")), 0);
    EXPECT_EQ(texts.find(string("alph")), 0);

    SimpleVector<int> numbers(0, 5);
    EXPECT_EQ(numbers.locate(0, 0), -1);
    for (int n : {4, 7, 4, 9}) numbers.insert(n);
    struct Case {
        int value, start, want;
    };
    // A start of 1 skips the 4 at index 0 and finds the one at index 2; a start of -5 works like
    // 0, and 99 finds nothing.
    for (Case c : {Case{4, 0, 0}, Case{9, 0, 3}, Case{5, 0, -1}, Case{4, 1, 2}, Case{7, 2, -1},
                   Case{4, -5, 0}, Case{4, 99, -1}}) {
        EXPECT_EQ(numbers.locate(c.value, c.start), c.want) << c.value << " from " << c.start;
    }
    // Slots past the count are never searched.
    numbers.resize(2);
    // 9 is still stored in slot 3, so finding nothing shows that the search stops at the count,
    // not at the capacity.
    EXPECT_EQ(numbers.locate(9, 0), -1);
}

TEST(SimpleVectorTest, SuppliedComparatorDecidesEquality) {
    SimpleVector<string> texts(0, 5);
    texts.insert(string("Alpha"));
    texts.insert(string("beta"));
    auto ignoringCase = [](const string &a, const string &b) { return a.caseCompare(b); };
    EXPECT_EQ(texts.find(string("ALPHA"), ignoringCase), 1);
    EXPECT_EQ(texts.locate(string("BETA"), 0, ignoringCase), 1);
    EXPECT_EQ(texts.find(string("gamma"), ignoringCase), 0);
}

TEST(SimpleVectorTest, CopyAssignmentTakesShapeAndElementsAndLeavesTheSourceAlone) {
    SimpleVector<string> source(0, 3);
    source[0] = kLong;
    source[1] = "b";
    source[2] = "c";  // capacity 4, count 3
    SimpleVector<string> copy(10, 0);
    copy[0] = "old";
    // copy starts with capacity 10 and increment 0, so the figures below must come from the
    // source. An increment that forbids growth does not keep a target from taking the source's
    // shape.
    copy = source;
    EXPECT_EQ(copy.capacity(), 4);
    EXPECT_EQ(copy.size(), 3);
    EXPECT_EQ(copy.increment(), 3);
    EXPECT_EQ(copy[0], kLong);
    EXPECT_EQ(copy[2], "c");
    copy[0] = "changed";
    EXPECT_EQ(source[0], kLong);
    EXPECT_EQ(source.size(), 3);

    SimpleVector<string> copied(source);
    EXPECT_EQ(copied.size(), 3);
    EXPECT_EQ(copied[1], "b");

    // Self-assignment must not release the storage before copying from it, or the elements would
    // be gone.
    copied = copied;
    EXPECT_EQ(copied[0], kLong);

    SimpleVector<int> empty(0, 7);
    SimpleVector<int> target(5, 5);
    target[0] = 1;
    target = empty;
    EXPECT_EQ(target.capacity(), 0);
    EXPECT_EQ(target.size(), 0);
    EXPECT_EQ(target.increment(), 7);
}

TEST(SimpleVectorTest, AssignMovesEverythingIntoTheTarget) {
    SimpleVector<string> a(0, 3);
    a[0] = kLong;
    a[1] = "one";
    a[2] = "two";
    const string *aStorage = &a[0];
    SimpleVector<string> b(0, 9);
    b[5] = "b's own";
    // assign moves from the object into its argument, the reverse of operator=. b drops its own
    // six elements, and a is left empty with its increment kept.
    a.assign(&b);
    EXPECT_EQ(b.capacity(), 4);
    EXPECT_EQ(b.size(), 3);
    EXPECT_EQ(b.increment(), 3);
    EXPECT_EQ(&b[0], aStorage);  // the storage itself moved: nothing was copied
    EXPECT_EQ(b[0], kLong);
    EXPECT_EQ(b.find(string("b's own")), 0);
    EXPECT_EQ(a.capacity(), 0);
    EXPECT_EQ(a.size(), 0);
    EXPECT_EQ(a.increment(), 3);

    // Into itself, or into an array of another type, nothing moves.
    b.assign(&b);
    EXPECT_EQ(b.size(), 3);
    SimpleVector<int> other(0, 5);
    b.assign(&other);
    EXPECT_EQ(b.size(), 3);
    EXPECT_EQ(other.size(), 0);
}

TEST(SimpleVectorTest, ClearReleasesStorageAndKeepsTheIncrement) {
    SimpleVector<string> v(0, 0);
    v.clear();
    EXPECT_EQ(v.capacity(), 0);
    SimpleVector<string> w(8, 2);
    w[3] = kLong;
    w.clear();
    EXPECT_EQ(w.capacity(), 0);
    EXPECT_EQ(w.size(), 0);
    EXPECT_EQ(w.increment(), 2);
    w[0] = "again";
    EXPECT_EQ(w.capacity(), 1);
}

TEST(SimpleVectorTest, RoutedThroughTheBaseSendsNothing) {
    SimpleVector<int> v(0, 5);
    v.insert(3);
    auto out = NetRecordStream::overMemory();
    out->encode();
    // Passed as its base type, the array is accepted with result 1 but sends not even a count, so
    // the record is a lone header with length 0.
    EXPECT_EQ(out->route(static_cast<GenericVector &>(v)), 1);
    EXPECT_TRUE(out->endofrecord(1));
    EXPECT_EQ(wordsOf(out->buffer()), std::vector<uint32_t>{0x80000000u});
}

TEST(VectorRouteTest, EmptyIntArrayIsExactlyCountAndIncrement) {
    Vector<int> empty(0, 5);
    auto bytes = encodeRecord([&](ZqStream &s) { return empty.route(s); });
    EXPECT_EQ(wordsOf(bytes), (std::vector<uint32_t>{0x80000008u, 0, 5}));

    Vector<int> target(0, 1);
    target.insert(1);
    target.insert(2);
    auto in = readerOver(bytes);
    EXPECT_EQ(target.route(*in), 1);
    EXPECT_EQ(target.size(), 0);
    EXPECT_EQ(target.capacity(), 0);
    EXPECT_EQ(target.increment(), 5);
}

TEST(VectorRouteTest, IntArrayWireForm) {
    Vector<int> v(0, 5);
    for (int n : {1, -2, INT_MAX}) v.insert(n);
    auto bytes = encodeRecord([&](ZqStream &s) { return v.route(s); });
    // Five words make 20 bytes, hence 0x14 in the header: count 3, increment 5, then one word for
    // each int, with -2 in two's complement as 0xfffffffe.
    EXPECT_EQ(wordsOf(bytes),
              (std::vector<uint32_t>{0x80000014u, 3, 5, 1, 0xfffffffeu, 0x7fffffffu}));
}

TEST(VectorRouteTest, RoundTripsOfEveryRoutedElementType) {
    Vector<int> ints(0, 5);
    for (int n : {0, -1, INT_MIN, 42}) ints.insert(n);
    Vector<int> gotInts = roundTrip(ints);
    ASSERT_EQ(gotInts.size(), 4);
    EXPECT_EQ(gotInts.capacity(), 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(gotInts[i], ints[i]);

    Vector<unsigned int> unsigneds(0, 2);
    for (unsigned n : {0u, 1u, 0x80000000u, UINT_MAX}) unsigneds.insert(n);
    Vector<unsigned int> gotUnsigneds = roundTrip(unsigneds);
    ASSERT_EQ(gotUnsigneds.size(), 4);
    EXPECT_EQ(gotUnsigneds.increment(), 2);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(gotUnsigneds[i], unsigneds[i]);

    Vector<string> texts(0, 5);
    for (const char *t : {"", "x", kLong, "three"}) texts.insert(string(t));
    Vector<string> gotTexts = roundTrip(texts);
    ASSERT_EQ(gotTexts.size(), 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(gotTexts[i], texts[i]);

    Vector<Vector<string>> nested(0, 5);
    nested[0].insert(string("a"));
    nested[0].insert(string(kLong));
    nested[2].insert(string("c"));  // nested[1] stays empty
    Vector<Vector<string>> gotNested = roundTrip(nested);
    ASSERT_EQ(gotNested.size(), 3);
    ASSERT_EQ(gotNested[0].size(), 2);
    EXPECT_EQ(gotNested[0][1], kLong);
    EXPECT_EQ(gotNested[1].size(), 0);
    ASSERT_EQ(gotNested[2].size(), 1);
    EXPECT_EQ(gotNested[2][0], "c");
}

TEST(VectorRouteTest, DecodingReplacesWhatTheArrayHeld) {
    Vector<string> sent(0, 5);
    sent.insert(string("new"));
    auto bytes = encodeRecord([&](ZqStream &s) { return sent.route(s); });
    Vector<string> target(0, 0);
    for (int i = 0; i < 6; ++i) target[i] = kLong;
    auto in = readerOver(bytes);
    ASSERT_EQ(target.route(*in), 1);
    EXPECT_EQ(target.size(), 1);
    EXPECT_EQ(target.capacity(), 1);
    EXPECT_EQ(target.increment(), 5);
    EXPECT_EQ(target[0], "new");
}

TEST(VectorRouteTest, NegativeCountFailsBeforeTheIncrementIsRead) {
    // Read as signed ints, these counts are -1 and INT_MIN. route has to stop right after the
    // count, which leaves the array's increment at 5 and 77 as the next word.
    for (uint32_t count : {0xffffffffu, 0x80000000u}) {
        auto in = readerOver(recordOf({count, 77, 1}));
        Vector<int> v(0, 5);
        v.insert(8);
        EXPECT_EQ(v.route(*in), 0);
        EXPECT_EQ(v.increment(), 5);
        int next = 0;
        ASSERT_TRUE(in->route(next));
        EXPECT_EQ(next, 77);  // the word after the count is still unread
    }
}

TEST(VectorRouteTest, HostileCountFailsWithoutAllocatingForIt) {
    // The count claims 2147483647 elements, but only three follow. Storage has to grow as elements
    // arrive instead of being sized from the count, and route answers 0 once the data runs out.
    auto in = readerOver(recordOf({0x7fffffffu, 5, 10, 20, 30}));
    Vector<int> ints(0, 5);
    EXPECT_EQ(ints.route(*in), 0);
    EXPECT_EQ(ints.size(), 3);  // the elements that did arrive stay
    EXPECT_EQ(ints[2], 30);
    EXPECT_LE(ints.capacity(), 1024);

    // The first inner array reads count 1 and increment 0x41000000, then finds no text, so the
    // failure arises one level down and must pass up through the outer route.
    auto textIn = readerOver(recordOf({0x7fffffffu, 5, 1, 0x41000000u}));
    Vector<Vector<string>> nested(0, 5);
    EXPECT_EQ(nested.route(*textIn), 0);
    EXPECT_LE(nested.capacity(), 1024);
}

TEST(VectorRouteTest, LongArraysGrowPastTheDecodeReserve) {
    Vector<int> sent(0, 5);
    for (int i = 0; i < 5000; ++i) sent.insert(i * 3);
    Vector<int> got = roundTrip(sent);
    ASSERT_EQ(got.size(), 5000);
    // 5000 elements exceed the 1024 slots allowed for an unproven count, so the array has to grow
    // while reading. It ends at exactly 5000, where doubling from 1024 would reach 8192.
    EXPECT_EQ(got.capacity(), 5000);
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(got[i], i * 3);
}

TEST(VectorRouteTest, TruncatedInputFailsCleanly) {
    Vector<Vector<string>> sent(0, 5);
    sent[0].insert(string(kLong));
    sent[0].insert(string("b"));
    sent[1].insert(string("c"));
    auto whole = encodeRecord([&](ZqStream &s) { return sent.route(s); });
    std::vector<uint32_t> words = wordsOf(whole);
    std::vector<uint32_t> body(words.begin() + 1, words.end());
    for (size_t keep = 0; keep < body.size(); ++keep) {
        // Bytes cut off in the middle of the record ...
        std::vector<char> cut(whole.begin(), whole.begin() + 4 + 4 * keep);
        Vector<Vector<string>> got(0, 5);
        auto in = readerOver(cut);
        EXPECT_EQ(got.route(*in), 0) << "cut after " << keep << " words";
        // ... and a complete record that ends too early.
        std::vector<uint32_t> shortBody(body.begin(), body.begin() + keep);
        Vector<Vector<string>> got2(0, 5);
        // recordOf writes a header that fits the shorter body, so here the record boundary ends
        // the data, whereas cut keeps the full-length header, which promises more bytes than
        // follow.
        auto in2 = readerOver(recordOf(shortBody));
        EXPECT_EQ(got2.route(*in2), 0) << "record of " << keep << " words";
    }
}

TEST(VectorRouteTest, ElementPointersTravelInTheElementForm) {
    IntElement seven(7);
    StringElement text(kLong);
    Vector<Element *> sent(0, 5);
    sent.insert(&seven);
    sent.insert(&text);
    auto bytes = encodeRecord([&](ZqStream &s) { return sent.route(s); });

    Vector<Element *> got(0, 5);
    auto in = readerOver(bytes);
    ASSERT_EQ(got.route(*in), 1);
    ASSERT_EQ(got.size(), 2);
    // The decoded elements belong to the caller.
    ElementHolder first(got[0]), second(got[1]);
    int value = 0;
    ASSERT_NE(got[0], nullptr);
    EXPECT_EQ(got[0]->type(), ZQ_TYPE_INT);
    EXPECT_TRUE(got[0]->to_int(value));
    EXPECT_EQ(value, 7);
    string out;
    ASSERT_NE(got[1], nullptr);
    EXPECT_EQ(got[1]->to_string(out), kLong);
}

TEST(VectorRouteTest, ElementPointerDecodeFailureLeavesNoUndefinedSlot) {
    // Count 2: an int element, then a type code nothing can be made of.
    auto in = readerOver(recordOf({2, 5, ZQ_TYPE_INT, 4, 0x7ffffff0u}));
    Vector<Element *> got(0, 5);
    EXPECT_EQ(got.route(*in), 0);
    ASSERT_EQ(got.size(), 1);
    ElementHolder first(got[0]);
    int value = 0;
    EXPECT_TRUE(got[0]->to_int(value));
    EXPECT_EQ(value, 4);
    EXPECT_EQ(got.capacity(), 2);
    // The read goes through a const reference because the plain index operator would raise the
    // count to 2. Slot 1 was reserved for the second element and must hold null.
    EXPECT_EQ(static_cast<const Vector<Element *> &>(got)[1], nullptr);
}

TEST(VectorRouteTest, NullElementPointerCannotBeSent) {
    Vector<Element *> v(0, 5);
    v.insert(nullptr);
    auto out = NetRecordStream::overMemory();
    out->encode();
    EXPECT_EQ(v.route(*out), 0);
}

TEST(VectorRouteTest, PointerArraysOfOtherTypesAreNotRouted) {
    Mutex m;
    Vector<Mutex *> v(0, 5);
    v.insert(&m);
    auto bytes = encodeRecord([&](ZqStream &s) { return v.route(s); });
    // Routing succeeds but sends no count either. Decoding the empty record therefore leaves the
    // array as it was, with its pointer still in slot 0.
    EXPECT_EQ(wordsOf(bytes), std::vector<uint32_t>{0x80000000u});
    auto in = readerOver(bytes);
    EXPECT_EQ(v.route(*in), 1);
    EXPECT_EQ(v[0], &m);
}
