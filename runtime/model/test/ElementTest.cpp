/*
 * Checks how elements and contexts are written to a record stream, read back, counted and
 * converted. Most tests build a record in memory, either by routing an element or from raw
 * integers, and pass it to Element::route_decode, which reads a type code and then the body that
 * belongs to it. Decoded values are compared through describe, which turns an element into text. A
 * small context type registered with the factory stands in for real contexts, so its allocator
 * must be in place before a decode meets its type code. Malformed records must fail without
 * handing back an element.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "runtime/base/Log.h"
#include "runtime/model/Context.h"
#include "runtime/model/Element.h"
#include "runtime/stream/ZqStream.h"

namespace {

// A context of the tests' own type with two fields; it records its
// destruction so that reference counting can be checked.
constexpr int kProbeType = 7710;
constexpr auto kProbeNumber = static_cast<ZQ_Specification>(771001);
constexpr auto kProbeName = static_cast<ZQ_Specification>(771002);
// Probe neither fetches nor inserts this one, which makes it the way to provoke a failing
// route_variable.
constexpr auto kProbeMissing = static_cast<ZQ_Specification>(771003);

class Probe : public Context {
public:
    // The factory creates probes without a flag, so the destructor has to accept a null pointer.
    explicit Probe(bool *destroyed = nullptr) : destroyed_(destroyed) {}
    ~Probe() override {
        if (destroyed_) *destroyed_ = true;
    }
    int type() const override { return kProbeType; }
    int sub_type() const override { return kProbeType; }

    // Each route_variable call fetches the value for its tag and writes both. The && stops at the
    // first failure, so nothing is written after a variable that could not be routed.
    int encode(ZqStream &s) override {
        return route_variable(s, kProbeNumber) && route_variable(s, kProbeName);
    }
    Element *fetch(ZQ_Specification spec) override {
        if (spec == kProbeNumber) return Element::allocate_int(number);
        if (spec == kProbeName) return Element::allocate_string(name);
        // A null answer tells route_variable that there is no value for the tag, and the call then
        // fails.
        return nullptr;
    }
    // Takes over v: a known tag copies the value out and then releases the element, while any
    // other tag passes it on to Context::insert. Releasing v here before handing it on would leave
    // the base class with a dead pointer.
    int insert(ZQ_Specification spec, Element *v) override {
        if (spec == kProbeNumber) {
            v->to_int(number);
        } else if (spec == kProbeName) {
            v->to_string(name);
        } else {
            return Context::insert(spec, v);
        }
        v->deallocate();
        return 1;
    }

    int number = 0;
    string name;

private:
    bool *destroyed_;
};

// Registers the probe's allocator once for the whole test binary.
const bool probeRegistered = [] {
    // Runs while the binary's static objects are initialised, before any test starts, so the order
    // of the tests does not matter.
    ContextFactory::add_context_allocator(kProbeType, [] { return new Probe; });
    return true;
}();

// A readable account of an element, for comparing decoded values.
std::string describe(Element *e) {
    if (!e) return "null";
    string text;
    switch (e->type()) {
        case ZQ_TYPE_INT:
            return "int " + std::string(e->to_string(text).c_str());
        case ZQ_TYPE_INT64:
            return "int64 " + std::string(e->to_string(text).c_str());
        case ZQ_TYPE_FLOAT:
            return "float " + std::string(e->to_string(text).c_str());
        case ZQ_TYPE_STRING:
            return "string '" + std::string(e->to_string(text).c_str()) + "'";
        // Items are described recursively, each followed by a semicolon: an int 1 and a string two
        // give [int 1;string 'two';]. The type name in front of each value keeps an int 1 and an
        // int64 1 apart.
        case ZQ_TYPE_ARRAY: {
            std::vector<Element *> *items = nullptr;
            e->to_vector(items);
            std::string out = "[";
            for (Element *item : *items) out += describe(item) + ";";
            return out + "]";
        }
        case kProbeType: {
            // The static cast relies on Probe being the one class here that answers kProbeType
            // from type().
            auto *p = static_cast<Probe *>(e);
            return "probe " + std::to_string(p->number) + " '" + p->name.c_str() + "'";
        }
        default:
            return "type " + std::to_string(e->type());
    }
}

// One record holding what write() put on a memory stream, ready to read.
std::unique_ptr<NetRecordStream> recordOf(const std::function<bool(ZqStream &)> &write) {
    // The record must be closed before the buffer is taken, since closing it completes the record
    // mark. The reader is then switched to decoding, and skiprecord places it at the start of the
    // first record; without these two steps it could not read the values.
    auto writer = NetRecordStream::overMemory();
    EXPECT_TRUE(write(*writer));
    EXPECT_TRUE(writer->endofrecord(1));
    auto reader = NetRecordStream::overMemory(writer->buffer());
    reader->decode();
    EXPECT_TRUE(reader->skiprecord());
    return reader;
}

// Writes the integers as they are, with no element around them, so that a test can spell out forms
// which no element would produce.
std::unique_ptr<NetRecordStream> recordOfInts(const std::vector<int> &ints) {
    return recordOf([&](ZqStream &s) {
        for (int v : ints)
            if (!s.route(v)) return false;
        return true;
    });
}

// Builds the integers of a string element: type code, length in bytes, then the text packed four
// bytes to a word, first byte highest, with zeros filling the last word. For abc that is the type
// code, 3 and 0x61626300. An empty text has no words after its length.
std::vector<int> stringForm(const char *text) {
    std::vector<int> ints = {ZQ_TYPE_STRING, static_cast<int>(std::strlen(text))};
    for (size_t i = 0; i < std::strlen(text); i += 4) {
        unsigned word = 0;
        for (size_t k = 0; k < 4; ++k)
            word =
                word << 8 | static_cast<unsigned char>(i + k < std::strlen(text) ? text[i + k] : 0);
        ints.push_back(static_cast<int>(word));
    }
    return ints;
}

// Covers the ends of the integer ranges, an empty string, one of 5000 characters, and arrays that
// are empty or nested.
TEST(ElementForm, RoundTripOfEveryPrimitiveAndNestedArrays) {
    std::vector<std::function<Element *()>> makers = {
        [] { return Element::allocate_int(-5); },
        [] { return Element::allocate_int(std::numeric_limits<int>::max()); },
        [] { return Element::allocate_int64(std::numeric_limits<int64_t>::min()); },
        [] { return Element::allocate_float(3.5); },
        [] { return Element::allocate_float(-1e300); },
        [] { return Element::allocate_string(""); },
        [] { return Element::allocate_string(string(std::string(5000, 'w').c_str())); },
        [] { return Element::allocate_array({}); },
        [] {
            return Element::allocate_array(
                {Element::allocate_int(1), Element::allocate_string("two"),
                 Element::allocate_array({Element::allocate_float(0.25),
                                          Element::allocate_int64(1LL << 40),
                                          Element::allocate_array({})})});
        },
    };
    for (auto &make : makers) {
        ElementHolder sent(make());
        auto reader = recordOf([&](ZqStream &s) { return s.route(sent.get()) != 0; });
        Element *got = nullptr;
        ASSERT_TRUE(Element::route_decode(*reader, got)) << describe(sent.get());
        ElementHolder received(got);
        EXPECT_EQ(got->type(), sent->type());
        // Equal text means that the type and the value agree at each level of nesting, which the
        // comparison of the outer type alone would not show.
        EXPECT_EQ(describe(got), describe(sent.get()));
    }
}

TEST(ElementForm, WireFormIsTypeCodeThenBody) {
    auto writer = NetRecordStream::overMemory();
    ElementHolder e(Element::allocate_array({Element::allocate_int(7)}));
    ASSERT_TRUE(e->route(*writer));
    ASSERT_TRUE(writer->endofrecord(1));
    // The first four bytes are the record mark: the top bit says that this is the last fragment,
    // and the rest gives its length of 16. Then come four words, highest byte first: the array
    // type, its count 1, the type of the item and its value 7.
    const std::vector<char> expected = {
        '\x80', 0, 0, 16, 0, 0, 0, ZQ_TYPE_ARRAY, 0, 0, 0, 1, 0, 0, 0, ZQ_TYPE_INT, 0, 0, 0, 7};
    EXPECT_EQ(writer->buffer(), expected);
}

TEST(ElementForm, DecodingIntoAGivenElement) {
    // Same type: the body goes into the given element.
    {
        // The caller's pointer is not null, so the body is read into that element. It lives on the
        // stack, so a decode that replaced or freed it would be an error.
        auto reader = recordOfInts({ZQ_TYPE_INT, 42});
        IntElement target(1);
        Element *e = &target;
        ASSERT_TRUE(Element::route_decode(*reader, e));
        EXPECT_EQ(e, &target);
        EXPECT_EQ(target.value, 42);
    }
    // Another type: refused, the element untouched, whichever entry is used.
    struct Case {
        const char *name;
        std::vector<int> form;
    };
    for (const Case &c : {Case{"string", stringForm("abc")}, Case{"int64", {ZQ_TYPE_INT64, 0, 9}},
                          Case{"array", {ZQ_TYPE_ARRAY, 0}}}) {
        auto reader = recordOfInts(c.form);
        IntElement target(1);
        Element *e = &target;
        EXPECT_FALSE(Element::route_decode(*reader, e)) << c.name;
        EXPECT_EQ(e, &target);
        EXPECT_EQ(target.value, 1);
        // The first attempt has already consumed part of its record, so the second entry point,
        // route on the element itself, needs a fresh one.
        auto again = recordOfInts(c.form);
        EXPECT_FALSE(target.route(*again)) << c.name;
        EXPECT_EQ(target.value, 1);
    }
}

TEST(ElementForm, UnknownTypeAndBadArraysFail) {
    struct Case {
        const char *name;
        std::vector<int> form;
    };
    // Each form breaks one rule. Among the short ones, the array promises 3 items and brings one,
    // the int64 has one of its two words, and the string claims 9 bytes but carries 4.
    for (const Case &c : {
             Case{"unknown type code", {4242, 1, 2, 3}},
             Case{"negative type code", {-1}},
             Case{"array with negative count", {ZQ_TYPE_ARRAY, -1}},
             Case{"array above the item bound",
                  {ZQ_TYPE_ARRAY, static_cast<int>(ArrayElement::kMaxItems + 1)}},
             Case{"array shorter than its count", {ZQ_TYPE_ARRAY, 3, ZQ_TYPE_INT, 1}},
             Case{"array holding an unknown type", {ZQ_TYPE_ARRAY, 2, ZQ_TYPE_INT, 1, 999, 0}},
             Case{"truncated int64", {ZQ_TYPE_INT64, 1}},
             Case{"truncated string", {ZQ_TYPE_STRING, 9, 0x61626364}},
             Case{"type code only", {ZQ_TYPE_FLOAT}},
         }) {
        auto reader = recordOfInts(c.form);
        // Starting from null asks route_decode to allocate. For the array forms that fail after a
        // good first item, the partly built array must not come back through this pointer.
        Element *e = nullptr;
        EXPECT_FALSE(Element::route_decode(*reader, e)) << c.name;
        EXPECT_EQ(e, nullptr) << c.name;  // nothing handed back, nothing leaked
    }
}

TEST(ElementForm, NestingIsBounded) {
    struct Case {
        int depth;
        bool ok;
    };
    // Depths 1 and 32 must be accepted and 100000 refused, so the limit lies somewhere between.
    // Reading recurses once per level, and without a limit a long enough record could use up the
    // stack.
    for (Case c : {Case{1, true}, Case{32, true}, Case{100000, false}}) {
        // Arrays of one array each, an int at the bottom.
        std::vector<int> arrays;
        // Depth 2 gives array, 1, array, 1, int, 8: each array holds exactly one item, the next
        // array.
        for (int i = 0; i < c.depth; ++i) arrays.insert(arrays.end(), {ZQ_TYPE_ARRAY, 1});
        arrays.insert(arrays.end(), {ZQ_TYPE_INT, 8});
        auto reader = recordOfInts(arrays);
        Element *e = nullptr;
        EXPECT_EQ(Element::route_decode(*reader, e) != 0, c.ok) << "arrays " << c.depth;
        ElementHolder held(e);

        // Probes each holding the next under an unknown tag.
        std::vector<int> probes;
        // Probe does not know tag 5, so the nesting has to be bounded on the path that reads
        // values only to skip them as well. Depth 2 gives probe, 5, probe, 5, int, 1 and then two
        // end tags, because each open context needs its own.
        for (int i = 0; i < c.depth; ++i) probes.insert(probes.end(), {kProbeType, 5});
        probes.push_back(ZQ_TYPE_INT);
        probes.push_back(1);
        for (int i = 0; i < c.depth; ++i) probes.push_back(ZQ_SPEC_END_OF_CONTEXT);
        auto probeReader = recordOfInts(probes);
        Element *p = nullptr;
        EXPECT_EQ(Element::route_decode(*probeReader, p) != 0, c.ok) << "contexts " << c.depth;
        if (p) p->deallocate();
    }
}

TEST(ContextForm, TaggedRoundTrip) {
    Probe sent;
    sent.number = -31;
    sent.name = "node07.example";
    // Writing goes through Probe's encode and fetch, reading through the factory and Probe's
    // insert, so one round trip covers all four.
    auto reader = recordOf([&](ZqStream &s) { return sent.route(s) != 0; });
    Element *got = nullptr;
    ASSERT_TRUE(Element::route_decode(*reader, got));
    EXPECT_EQ(describe(got), "probe -31 'node07.example'");
    got->deallocate();
}

TEST(ContextForm, UnknownTagsAreReadAndSkipped) {
    // Known tags follow unknown ones on purpose. If a skipped value were measured wrongly, even by
    // one word, the next tag would be read from the wrong place and the number 12 or the string
    // would be lost. The float in the array takes two words, which hold 1.0 as a 64-bit IEEE
    // value.
    std::vector<int> form = {
        kProbeType,
        1,
        ZQ_TYPE_INT,
        999,  // unknown tag, an int
        kProbeNumber,
        ZQ_TYPE_INT,
        12,  // known tag
        2,
        ZQ_TYPE_ARRAY,
        2,
        ZQ_TYPE_INT,
        1,
        ZQ_TYPE_FLOAT,
        0x3ff00000,
        0,           // unknown, an array
        kProbeName,  // known tag, its string next
    };
    for (int v : stringForm("kept")) form.push_back(v);
    form.push_back(ZQ_SPEC_END_OF_CONTEXT);
    auto reader = recordOfInts(form);
    Element *got = nullptr;
    ASSERT_TRUE(Element::route_decode(*reader, got));
    EXPECT_EQ(describe(got), "probe 12 'kept'");
    got->deallocate();
}

// Unlike an unknown tag, which is skipped, an unknown type cannot be: its length is not known, so
// the whole read fails. A record that stops before the end tag fails too, even when its variables
// were complete.
TEST(ContextForm, BadTaggedFormsFail) {
    struct Case {
        const char *name;
        std::vector<int> form;
    };
    for (const Case &c : {
             Case{"no end tag", {kProbeType, kProbeNumber, ZQ_TYPE_INT, 3}},
             Case{"tag without a value", {kProbeType, kProbeNumber}},
             Case{"value of an unknown type", {kProbeType, 9, 4242, 0, ZQ_SPEC_END_OF_CONTEXT}},
             Case{"unregistered context type", {7711, ZQ_SPEC_END_OF_CONTEXT}},
         }) {
        auto reader = recordOfInts(c.form);
        Element *e = nullptr;
        EXPECT_FALSE(Element::route_decode(*reader, e)) << c.name;
        EXPECT_EQ(e, nullptr);
    }
}

TEST(ContextFactoryTest, AllocatesRegisteredTypesOnly) {
    ASSERT_TRUE(probeRegistered);
    ElementHolder made(Context::allocate_context(kProbeType));
    ASSERT_NE(made.get(), nullptr);
    EXPECT_EQ(made->sub_type(), kProbeType);
    EXPECT_NE(dynamic_cast<Probe *>(made.get()), nullptr);
    // A type that nobody registered gives null, and so does a negative one; neither call aborts.
    EXPECT_EQ(Context::allocate_context(7711), nullptr);
    EXPECT_EQ(ContextFactory::allocate(-1), nullptr);
}

// Only the number of references decides. The labels do not have to be released in the order they
// were taken, and display_ref reports the count without changing it.
TEST(ContextRefs, LastReleaseDeletes) {
    bool destroyed = false;
    auto *p = new Probe(&destroyed);
    EXPECT_EQ(p->get_ref("first"), 1);
    EXPECT_EQ(p->get_ref(nullptr), 2);
    EXPECT_EQ(p->display_ref(), 2);
    EXPECT_EQ(p->rel_ref(nullptr), 1);
    EXPECT_FALSE(destroyed);
    // The object is gone when this returns 0, so from here on only the flag, which belongs to the
    // test, may be looked at.
    EXPECT_EQ(p->rel_ref("first"), 0);
    EXPECT_TRUE(destroyed);

    destroyed = false;
    auto *scoped = new Probe(&destroyed);
    {
        // The scoped reference is the only one, so leaving the block deletes the object.
        ContextRef ref(scoped, "scope");
        EXPECT_EQ(scoped->refCount(), 1);
    }
    EXPECT_TRUE(destroyed);
}

TEST(ContextRefs, DeallocateDeletesOnlyAnUnheldContext) {
    bool destroyed = false;
    auto *unheld = new Probe(&destroyed);
    unheld->deallocate();
    EXPECT_TRUE(destroyed);

    destroyed = false;
    auto *held = new Probe(&destroyed);
    held->get_ref("holder");
    // With a reference held, deallocate leaves the object alone, and the later release deletes it.
    // Code that gets an element from elsewhere can therefore call deallocate without knowing
    // whether somebody holds it.
    held->deallocate();
    EXPECT_FALSE(destroyed);
    held->rel_ref("holder");
    EXPECT_TRUE(destroyed);
}

TEST(ContextRefsDeathTest, ReleasingAReferenceNeverTakenAborts) {
    // mkdtemp writes the final name over the X characters, so it needs a writable buffer. The name
    // is copied only after the call.
    std::string pattern = ::testing::TempDir() + "tarvex-refs-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const std::string dir = pattern;
    // The statement runs in a child process, so the environment variable set there does not reach
    // the other tests. The directory is shared through the file system, which is how the parent
    // can find what the child left behind.
    EXPECT_DEATH(
        {
            setenv("TARV_LOG_DUMP_DIR", dir.c_str(), 1);
            Probe *p = new Probe;
            p->rel_ref("stray");
        },
        "assertion .* failed");
    // The fatal exit leaves the log buffer behind.
    bool dumped = false;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        dumped = dumped || entry.path().filename().string().find(".fatal.") != std::string::npos;
        // Each file is removed once its name has been checked, because rmdir works only on an
        // empty directory.
        std::filesystem::remove(entry.path());
    }
    rmdir(dir.c_str());
    EXPECT_TRUE(dumped);
}

// Collects what the default printer is given.
class LinePrinter : public Printer {
public:
    std::string text;

protected:
    // The text comes with a length, so exactly n bytes are appended and no closing NUL is
    // expected.
    void write(const char *t, int n) override { text.append(t, static_cast<size_t>(n)); }
};

TEST(ContextRouteVariable, SuccessTracesAndFailureLogs) {
    auto *printer = new LinePrinter;
    printer->setDebugFlags(D::ROUTE);
    Printer::setDefPrinter(printer);
    setProgramName("probe_test");
    register_specification_name(kProbeNumber, "ProbeNumber");
    register_specification_name(kProbeMissing, "ProbeMissing");
    // Part of the expected message, compared as exact text, so a change to the signature of
    // route_variable has to be repeated here.
    const std::string where = "int Context::route_variable(ZqStream&, ZQ_Specification)";

    Probe probe;
    probe.number = 6;
    auto writer = NetRecordStream::overMemory();
    EXPECT_EQ(probe.route_variable(*writer, kProbeNumber), 1);
    EXPECT_EQ(printer->text, "probe_test: Routed ProbeNumber (771001) in " + where + "\n");
    // Cleared so that the next comparison sees only the failure message.
    printer->text.clear();
    // Probe has no value for this tag. The call must fail before anything is written, since a tag
    // without a value would make the whole record unreadable; the reading below checks that.
    EXPECT_EQ(probe.route_variable(*writer, kProbeMissing), 0);
    EXPECT_EQ(printer->text,
              "probe_test: Failed to route ProbeMissing (771003) in " + where + "\n");
    ASSERT_TRUE(writer->endofrecord(1));

    // What succeeded is the tag and the value element.
    auto reader = NetRecordStream::overMemory(writer->buffer());
    reader->decode();
    ASSERT_TRUE(reader->skiprecord());
    int tag = 0;
    ASSERT_TRUE(reader->route(tag));
    EXPECT_EQ(tag, kProbeNumber);
    Element *value = nullptr;
    ASSERT_TRUE(Element::route_decode(*reader, value));
    EXPECT_EQ(describe(value), "int 6");
    value->deallocate();
    int more = 0;
    EXPECT_FALSE(reader->route(more)) << "the failed variable left its tag in the record";

    // The printer and the program name are shared by the whole process, so both are set back for
    // the tests that follow.
    Printer::setDefPrinter(nullptr);
    setProgramName("tarvex");
}

TEST(ElementDefaults, WhatASubclassGetsWithoutOverriding) {
    Context plain;
    EXPECT_EQ(plain.type(), ZQ_TYPE_CONTEXT);
    EXPECT_EQ(plain.sub_type(), 17);
    EXPECT_STREQ(plain.type_name(), "Context");
    // Values that no conversion would produce by chance, so that a default which wrote to its
    // argument before answering 0 would show.
    int i = 77;
    int64_t wide = 78;
    double d = 7.9;
    EXPECT_EQ(plain.to_int(i), 0);
    EXPECT_EQ(plain.to_int64(wide), 0);
    EXPECT_EQ(plain.to_float(d), 0);
    EXPECT_EQ(i, 77);
    EXPECT_EQ(wide, 78);
    EXPECT_EQ(d, 7.9);
    string text("replaced");
    EXPECT_EQ(plain.to_string(text), "");
    // The default copy is the same object, not a duplicate, so releasing both the original and its
    // copy would release one object twice.
    EXPECT_EQ(plain.copy(), &plain);
    EXPECT_EQ(plain.arithmetic(&plain, 0), nullptr);
    EXPECT_EQ(plain.eval(), nullptr);
    EXPECT_EQ(plain.verify_content(), 1);
    EXPECT_EQ(plain.fetch_reference(), 0);
    EXPECT_EQ(plain.fetch(kProbeNumber), nullptr);

    auto writer = NetRecordStream::overMemory();
    EXPECT_EQ(plain.routeFastPath(*writer), 1);
    ASSERT_TRUE(writer->endofrecord(1));
    EXPECT_EQ(writer->buffer().size(), 4u) << "nothing but the record mark";

    StringElement s("text");
    EXPECT_EQ(s.to_int(i), 0);
    EXPECT_EQ(i, 77);
    EXPECT_TRUE(isStringElement(&s, "text"));
    EXPECT_FALSE(isStringElement(&s, "other"));
    IntElement n(3);
    // The type has to agree as well as the text: an int 3 is not the string 3, and a null element
    // does not match even an empty name.
    EXPECT_FALSE(isStringElement(&n, "3"));
    EXPECT_FALSE(isStringElement(nullptr, ""));
    // A whole name, as a peer may send it, compares past a NUL too.
    StringElement withNul(string("a\0b", 3));
    EXPECT_TRUE(isStringElement(&withNul, string("a\0b", 3)));
    EXPECT_FALSE(isStringElement(&withNul, string("a")));
    EXPECT_FALSE(isStringElement(&withNul, string("a\0c", 3)));
    EXPECT_TRUE(isStringElement(&s, string("text")));
}

// A float read from a peer where a number is expected may hold anything.
TEST(ElementDefaults, AFloatBeyondAnIntIsNotConvertedToOne) {
    // Conversion cuts towards zero, so -7.9 gives -7. The limits of int still convert, but
    // 2147483648.0 is one above the highest and is refused, as are infinity and NaN, because C++
    // leaves such a cast undefined. A refused value leaves the 5 that out started with.
    const struct {
        double value;
        int converts;
        int result;
    } cases[] = {{-7.9, 1, -7},
                 {2147483647.0, 1, INT_MAX},
                 {-2147483648.0, 1, INT_MIN},
                 {2147483648.0, 0, 5},
                 {-9.5e139, 0, 5},
                 {std::numeric_limits<double>::infinity(), 0, 5},
                 {std::numeric_limits<double>::quiet_NaN(), 0, 5}};
    for (const auto &c : cases) {
        int out = 5;
        EXPECT_EQ(FloatElement(c.value).to_int(out), c.converts) << c.value;
        EXPECT_EQ(out, c.result) << c.value;
    }
}

}  // namespace
