/*
 * Checks the string class through its storage, assignment, moves, cutting, comparison, formatting,
 * conversion and search. Texts of up to 23 characters lie inside the object and longer ones on the
 * heap, so many tests use lengths on both sides of that border. Results are mostly turned into
 * std::string through c_str() and compared with what std::string gives for the same operation.
 */
#include "runtime/base/String.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

std::string repeat(char c, int n) {
    return std::string(static_cast<size_t>(n), c);
}

TEST(StringStorage, InlineUpToTwentyThreeCharactersHeapBeyond) {
    struct Case {
        int length;
        bool heap;
    };
    for (Case c : {Case{0, false}, Case{1, false}, Case{22, false}, Case{23, false}, Case{24, true},
                   Case{100, true}}) {
        std::string text = repeat('x', c.length);
        string s(text.c_str());
        EXPECT_EQ(s.onHeap(), c.heap) << c.length;
        EXPECT_EQ(s.length(), c.length);
        EXPECT_EQ(std::string(s.c_str()), text);
        // The terminator must stand right after the text, also at 23 characters, where the inline
        // space is full.
        EXPECT_EQ(s.c_str()[c.length], '\0');
    }
}

TEST(StringStorage, GrowingAcrossTheBoundaryKeepsTheText) {
    string s(repeat('a', 23).c_str());
    ASSERT_FALSE(s.onHeap());
    s += 'b';
    EXPECT_TRUE(s.onHeap());
    EXPECT_EQ(std::string(s.c_str()), repeat('a', 23) + "b");
    // A shorter text assigned to a heap string stays correct.
    s = "short";
    EXPECT_EQ(s, "short");
    EXPECT_EQ(s.length(), 5);
}

// A reader stores each text it reads over what the string held: every
// change of length across the inline/heap boundary must leave exactly the
// new text, and a heap buffer with room is kept.
TEST(StringStorage, AssignOverEveryEarlierLengthLeavesOnlyTheNewText) {
    for (int before : {0, 5, 23, 24, 80}) {
        for (int after : {0, 3, 23, 24, 60, 200}) {
            string s(repeat('o', before).c_str());
            // Worked out before the assignment changes the string. From 80 to 60 characters the
            // heap buffer has room, so its address must stay the same; an inline string makes no
            // such promise.
            const bool keepsBuffer = s.onHeap() && after <= s.capacity();
            const char *buffer = s.c_str();
            std::string text = repeat('n', after);
            s.assign(text.data(), after);
            EXPECT_EQ(std::string(s.c_str()), text) << before << " -> " << after;
            EXPECT_EQ(s.length(), after) << before << " -> " << after;
            if (keepsBuffer) {
                EXPECT_EQ(s.c_str(), buffer) << before << " -> " << after;
            }
        }
    }
}

TEST(StringSelfReference, AppendToItself) {
    // Length 12 doubles to 24, so the text moves from inline to heap while it is also the source.
    // Length 40 starts on the heap and has to hold 80.
    for (int length : {3, 12, 23, 24, 40}) {
        // The "!" marks the seam: "qq!" must become "qq!qq!".
        std::string text = repeat('q', length - 1) + "!";
        string s(text.c_str());
        s += s;
        EXPECT_EQ(std::string(s.c_str()), text + text) << length;
        string t(text.c_str());
        // The argument points into the buffer that the append may replace, so the characters must
        // be copied before the old buffer is given up.
        t += t.c_str();
        EXPECT_EQ(std::string(t.c_str()), text + text) << length;
    }
}

TEST(StringSelfReference, AssignFromOwnText) {
    for (int length : {10, 30, 60}) {
        std::string text;
        // Changing letters make a copy that is shifted by one place visible.
        for (int i = 0; i < length; ++i) text += static_cast<char>('a' + i % 26);
        string s(text.c_str());
        s = s.c_str() + 5;  // a pointer into our own buffer
        EXPECT_EQ(std::string(s.c_str()), text.substr(5)) << length;
        string t(text.c_str());
        t = t.substr(2, 5);
        EXPECT_EQ(std::string(t.c_str()), text.substr(2, 5)) << length;
        string u(text.c_str());
        // The reference makes this a self-assignment without the compiler warning about a plain u
        // = u.
        const string &same = u;
        u = same;
        EXPECT_EQ(std::string(u.c_str()), text);
    }
}

TEST(StringMove, TakesTheTextAndLeavesTheSourceEmpty) {
    for (int length : {5, 23, 24, 80}) {
        std::string text = repeat('m', length);
        string from(text.c_str());
        string to(std::move(from));
        EXPECT_EQ(std::string(to.c_str()), text) << length;
        EXPECT_TRUE(from.empty());
        EXPECT_STREQ(from.c_str(), "");
        // The moved-from string is usable again, and move assignment over
        // a heap string frees nothing twice (the sanitizer build checks).
        from = "again";
        EXPECT_EQ(from, "again");
        string over(repeat('o', 50).c_str());
        over = std::move(to);
        EXPECT_EQ(std::string(over.c_str()), text);
        // A string moved into itself must keep its text, although a move otherwise empties its
        // source.
        string &self = over;
        over = std::move(self);
        EXPECT_EQ(std::string(over.c_str()), text);
    }
}

TEST(StringSubstr, BoundsAreClamped) {
    const string s("abcdefgh");
    struct Case {
        int pos;
        int n;
        const char *expected;
    };
    // A count of -1 means up to the end, and a start past the end gives an empty text. A negative
    // start becomes 0 without shortening the count, so (-3, 2) gives "ab".
    for (Case c : {Case{0, -1, "abcdefgh"}, Case{2, 3, "cde"}, Case{6, 10, "gh"}, Case{7, 1, "h"},
                   Case{8, 1, ""}, Case{100, 2, ""}, Case{-3, 2, "ab"}, Case{3, 0, ""}}) {
        EXPECT_EQ(std::string(s.substr(c.pos, c.n).c_str()), c.expected) << c.pos << "," << c.n;
    }
}

TEST(StringStrtrunc, CutsAtTheLastOccurrence) {
    struct Case {
        const char *text;
        char ch;
        const char *expected;
    };
    for (Case c : {Case{"node1.cluster.example", '.', "node1.cluster"},
                   Case{"host.42.0", '.', "host.42"}, Case{"nodot", '.', "nodot"},
                   Case{".leading", '.', ""}, Case{"trailing.", '.', "trailing"}, Case{"", '.', ""},
                   Case{"user@host@realm", '@', "user@host"}}) {
        string s(c.text);
        // strtrunc cuts the string itself, which is why its length is checked afterwards. Without
        // the character the text stays whole, and ".leading" becomes empty.
        EXPECT_EQ(std::string(s.strtrunc(c.ch).c_str()), c.expected) << c.text;
        EXPECT_EQ(s.length(), static_cast<int>(std::string(c.expected).size()));
    }
}

TEST(StringCompare, CaseSensitiveAndInsensitive) {
    struct Case {
        const char *a;
        const char *b;
        int exact;   // sign of compare
        int nocase;  // sign of caseCompare
    };
    // "abc" against "ABD" gives both signs: exactly, 'a' (97) is above 'A' (65); without case, c
    // comes before d.
    for (Case c : {Case{"abc", "abc", 0, 0}, Case{"ABC", "abc", -1, 0}, Case{"abc", "ABD", 1, -1},
                   Case{"ab", "abc", -1, -1}, Case{"abcd", "ABC", 1, 1}, Case{"", "", 0, 0},
                   Case{"", "a", -1, -1}, Case{"Zeta", "alpha", -1, 1}}) {
        string a(c.a);
        // Only the sign of a comparison is promised, so any positive or negative value counts as 1
        // or -1.
        auto sign = [](int v) { return (v > 0) - (v < 0); };
        EXPECT_EQ(sign(a.compare(c.b)), c.exact) << c.a << " vs " << c.b;
        EXPECT_EQ(sign(a.caseCompare(c.b)), c.nocase) << c.a << " vs " << c.b;
        EXPECT_EQ(sign(strcasecmpx(c.a, c.b)), c.nocase);
    }
}

TEST(StringCompare, NullTextsCompareAsEmpty) {
    EXPECT_EQ(strcmpx(nullptr, nullptr), 0);
    EXPECT_EQ(strcmpx(nullptr, ""), 0);
    EXPECT_LT(strcmpx(nullptr, "a"), 0);
    EXPECT_GT(strcmpx("a", nullptr), 0);
    EXPECT_EQ(strcasecmpx(nullptr, ""), 0);
    EXPECT_LT(strcasecmpx(nullptr, "A"), 0);
    EXPECT_GT(strcasecmpx("A", nullptr), 0);
    // The cast selects the constructor that takes a const char *.
    EXPECT_TRUE(string(static_cast<const char *>(nullptr)).empty());
    EXPECT_TRUE(string() == static_cast<const char *>(nullptr));
}

TEST(StringFormat, OutputBeyondTheInlineBuffer) {
    std::string longText = repeat('z', 5000);
    string s = string::format("[%s|%d|%s]", "head", 12345, longText.c_str());
    std::string expected = "[head|12345|" + longText + "]";
    EXPECT_EQ(std::string(s.c_str()), expected);
    EXPECT_EQ(s.length(), static_cast<int>(expected.size()));

    // Exactly at the boundary: 23 fits inline, 24 does not.
    EXPECT_FALSE(string::format("%023d", 7).onHeap());
    EXPECT_TRUE(string::format("%024d", 7).onHeap());
    EXPECT_EQ(string::format("%024d", 7).length(), 24);
}

TEST(StringFormat, AppendfAndPositionalArguments) {
    string s("prefix:");
    s.appendf(" %s=%d", "count", 3);
    // The 15 characters so far are inline; these 40 force the move to the heap, which must keep
    // them.
    s.appendf("%s", repeat('y', 40).c_str());
    EXPECT_EQ(std::string(s.c_str()), "prefix: count=3" + repeat('y', 40));
    EXPECT_EQ(std::string(string::format("%2$s %1$s", "world", "hello").c_str()), "hello world");
}

TEST(StringConversions, NumbersAndViews) {
    EXPECT_EQ(string(-42), "-42");
    // This is 2^53 + 1, which a double cannot hold, so a conversion by way of double would end in
    // 2.
    EXPECT_EQ(string(9007199254740993LL), "9007199254740993");
    string s("abc");
    // An int is appended as its digits, not as the character with that code.
    s += 17;
    EXPECT_EQ(s, "abc17");
    // A default string_view has a null data pointer and length 0.
    EXPECT_EQ(string(std::string_view()).length(), 0);
    EXPECT_EQ(string("abcdef", 3), "abc");
    EXPECT_EQ(string("abc", -1), "");
    EXPECT_EQ(s[0], 'a');
    // An index outside the text reads as '\0' on either side.
    EXPECT_EQ(s[-1], '\0');
    EXPECT_EQ(s[100], '\0');
}

TEST(StringSearch, FindRfindAndPrefix) {
    string s("a.b.c");
    EXPECT_EQ(s.find('.'), 1);
    // The search starts at the given index, and the result still counts from the start of the
    // string.
    EXPECT_EQ(s.find('.', 2), 3);
    EXPECT_EQ(s.find('.', 4), -1);
    EXPECT_EQ(s.find('x'), -1);
    EXPECT_EQ(s.rfind('.'), 3);
    EXPECT_EQ(s.rfind('x'), -1);
    EXPECT_TRUE(s.startsWith("a.b"));
    EXPECT_FALSE(s.startsWith("a.b.c.d"));
    EXPECT_EQ(string("MiXeD").toLower(), "mixed");
    EXPECT_EQ(string("MiXeD").toUpper(), "MIXED");
}

}  // namespace
