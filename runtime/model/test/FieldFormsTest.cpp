// The direct forms of a field (Context::encodeField/decodeField, which
// route a value without an element made for it) against the element forms
// they stand in for (fetch, insert): for every field of each class, the
// same bytes written and the same value stored from every kind of element.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/model/ModelTypes.h"
#include "runtime/model/Status.h"
#include "runtime/model/Step.h"
#include "runtime/model/StepVars.h"
#include "runtime/model/Task.h"
#include "runtime/model/test/ModelTestSupport.h"

namespace {

using model_test::decodeRecord;
using model_test::encodeRecord;

struct ClassCase {
    const char *name;
    std::function<Context *()> make;
    int firstSpec;  // the class's field codes lie in [firstSpec, firstSpec + 100)
};

const ClassCase kClasses[] = {
    {"Step", [] { return new Step; }, 40001},
    {"StepVars", [] { return new StepVars; }, 42001},
    {"TaskInstance", [] { return new TaskInstance; }, 43101},
    {"Task", [] { return new Task; }, 43201},
    {"Status", [] { return new Status; }, 36001},
};

struct Owned {
    explicit Owned(Context *made) : c(made) { c->get_ref("FieldFormsTest"); }
    ~Owned() { c->rel_ref("FieldFormsTest"); }
    Context *operator->() const { return c; }
    Context *c;
};

// The codes of the fields the class fetches, i.e. those it routes as elements.
std::vector<ZQ_Specification> fieldCodes(const ClassCase &k) {
    Owned probe(k.make());
    std::vector<ZQ_Specification> codes;
    for (int code = k.firstSpec; code < k.firstSpec + 100; ++code) {
        auto spec = static_cast<ZQ_Specification>(code);
        ElementHolder value(probe->fetch(spec));
        if (value.get()) codes.push_back(spec);
    }
    return codes;
}

// The field's tag and value as the element fetch() gives writes them.
std::vector<char> elementBytes(Context &c, ZQ_Specification spec) {
    return encodeRecord([&](ZqStream &s) {
        ElementHolder value(c.fetch(spec));
        int tag = spec;
        return value.get() && s.route(tag) && value->route(s);
    });
}

// The value of spec's tag read as the tagged reader reads it: by the
// field's direct form, or through decode() where it has none.
int readField(Context &c, ZQ_Specification spec, ZqStream &s) {
    int direct = c.decodeField(spec, s);
    return direct >= 0 ? direct : c.decode(spec, s);
}

std::vector<char> routedBytes(Context &c, ZQ_Specification spec) {
    return encodeRecord([&](ZqStream &s) { return c.route_variable(s, spec); });
}

// Every field of the object as route_variable writes it.
std::vector<char> allFields(Context &c, const std::vector<ZQ_Specification> &codes) {
    return encodeRecord([&](ZqStream &s) {
        for (ZQ_Specification spec : codes)
            if (!c.route_variable(s, spec)) return 0;
        return 1;
    });
}

// A value of the field's own kind that differs from the default, by code.
Element *distinctValue(Element &current, int code) {
    switch (current.type()) {
        case ZQ_TYPE_INT: return Element::allocate_int(1000 + code % 1000);
        case ZQ_TYPE_INT64: return Element::allocate_int64((int64_t{1} << 40) + code);
        case ZQ_TYPE_FLOAT: return Element::allocate_float(code + 0.25);
        case ZQ_TYPE_STRING: return Element::allocate_string(string::format("text of %d", code));
        default: return nullptr;  // structured values keep theirs
    }
}

// The elements a reader may meet for any field: each kind, and values
// that convert and that do not.
std::vector<std::function<Element *()>> incomingElements() {
    return {
        [] { return Element::allocate_int(-7); },
        [] { return Element::allocate_int64((int64_t{1} << 35) + 3); },
        [] { return Element::allocate_float(2.5); },
        [] { return Element::allocate_float(1e20); },  // no int holds it
        [] { return Element::allocate_string("a text"); },
        [] { return Element::allocate_string(""); },
        [] { return Element::allocate_array({Element::allocate_string("x")}); },
        [] { return Element::allocate_array({Element::allocate_int(1)}); },
    };
}

class FieldFormsTest : public ::testing::TestWithParam<ClassCase> {
protected:
    void SetUp() override {
        registerModelTypes();
    }
};

TEST_P(FieldFormsTest, DirectWritesGiveTheBytesOfTheFieldsElements) {
    const ClassCase &k = GetParam();
    std::vector<ZQ_Specification> codes = fieldCodes(k);
    ASSERT_FALSE(codes.empty());
    Owned object(k.make());
    for (int pass = 0; pass < 2; ++pass) {  // defaults first, then set values
        for (ZQ_Specification spec : codes) {
            SCOPED_TRACE(std::string(k.name) + " field " + std::to_string(spec));
            EXPECT_EQ(routedBytes(*object.c, spec), elementBytes(*object.c, spec));
        }
        for (ZQ_Specification spec : codes) {
            ElementHolder current(object->fetch(spec));
            if (Element *value = distinctValue(*current.get(), spec)) {
                ASSERT_TRUE(object->insert(spec, value)) << spec;
            }
        }
    }
}

TEST_P(FieldFormsTest, DirectReadsStoreWhatInsertStores) {
    const ClassCase &k = GetParam();
    std::vector<ZQ_Specification> codes = fieldCodes(k);
    for (ZQ_Specification spec : codes) {
        for (const auto &incoming : incomingElements()) {
            ElementHolder sent(incoming());
            SCOPED_TRACE(std::string(k.name) + " field " + std::to_string(spec) +
                         " from an element of type " + std::to_string(sent->type()));
            std::vector<char> bytes = encodeRecord([&](ZqStream &s) { return sent->route(s); });
            Owned direct(k.make());
            Owned inserted(k.make());
            int directResult = decodeRecord(bytes, [&](ZqStream &s) { return readField(*direct.c, spec, s); });
            Element *copy = nullptr;
            ASSERT_TRUE(decodeRecord(bytes, [&](ZqStream &s) { return Element::route_decode(s, copy); }));
            int insertResult = inserted->insert(spec, copy);
            EXPECT_EQ(directResult != 0, insertResult != 0);
            // The whole object, so that a value stored into another field shows.
            EXPECT_EQ(allFields(*direct.c, codes), allFields(*inserted.c, codes));
        }
    }
}

TEST_P(FieldFormsTest, ACutValueFailsAndLeavesTheFieldAsItWas) {
    const ClassCase &k = GetParam();
    for (ZQ_Specification spec : fieldCodes(k)) {
        SCOPED_TRACE(std::string(k.name) + " field " + std::to_string(spec));
        Owned source(k.make());
        ElementHolder current(source->fetch(spec));
        Element *distinct = distinctValue(*current.get(), spec);
        if (!distinct) continue;
        ASSERT_TRUE(source->insert(spec, distinct));
        std::vector<char> value = encodeRecord([&](ZqStream &s) {
            ElementHolder v(source->fetch(spec));
            return v->route(s);
        });
        Owned target(k.make());
        std::vector<char> before = elementBytes(*target.c, spec);
        // Every cut after the type code: the value itself is short.
        for (size_t n = 8; n < value.size(); ++n) {
            EXPECT_FALSE(decodeRecord(model_test::reframed(value, n - 4),
                                      [&](ZqStream &s) { return readField(*target.c, spec, s); }))
                << "cut to " << n << " bytes";
            EXPECT_EQ(elementBytes(*target.c, spec), before);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Classes, FieldFormsTest, ::testing::ValuesIn(kClasses),
                         [](const auto &param) { return std::string(param.param.name); });

}  // namespace
