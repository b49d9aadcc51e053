// The central manager's modify record in its element form: read back with
// its steps, types and values, refused when cut short, when a type is not
// an integer or when it carries more changes than one record may.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/model/ModelTypes.h"
#include "runtime/model/ModifyParms.h"
#include "runtime/model/test/ModelTestSupport.h"

namespace {

std::vector<char> taggedRecord(Element &e) {
    return model_test::encodeRecord([&](ZqStream &s) { return e.route(s); });
}

int readsBack(const std::vector<char> &record) {
    return model_test::decodeRecord(record, [](ZqStream &s) {
        Element *e = nullptr;
        const int ok = Element::route_decode(s, e);
        if (e) e->deallocate();
        return ok;
    });
}

TEST(ModifyParmsTest, ReadBackWithEveryKindOfValue) {
    registerModelTypes();
    ZqModifyParms parms;
    parms.stepIds = {"h.1.0", "h.2.3"};
    parms.add(21 | 0x10000, Element::allocate_int64(int64_t{1} << 40));
    parms.add(4, Element::allocate_string("large"));
    parms.add(6, Element::allocate_int(0));
    ElementHolder back(model_test::taggedRoundTrip(parms));
    auto *copy = dynamic_cast<ZqModifyParms *>(back.get());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->stepIds, (std::vector<string>{"h.1.0", "h.2.3"}));
    EXPECT_EQ(copy->types, (std::vector<int>{21 | 0x10000, 4, 6}));
    ASSERT_EQ(copy->values.size(), 3u);
    int64_t seconds = 0;
    string text;
    int flag = -1;
    EXPECT_TRUE(copy->values[0]->to_int64(seconds));
    EXPECT_EQ(seconds, int64_t{1} << 40);
    EXPECT_EQ(copy->values[1]->type(), ZQ_TYPE_STRING);
    EXPECT_TRUE(copy->values[1]->to_string(text) == "large");
    EXPECT_TRUE(copy->values[2]->to_int(flag));
    EXPECT_EQ(flag, 0);
    model_test::expectEveryTruncationFails(taggedRecord(parms), [](ZqStream &s) {
        Element *e = nullptr;
        const int ok = Element::route_decode(s, e);
        if (e) e->deallocate();
        return ok;
    });
}

TEST(ModifyParmsTest, RefusedRecords) {
    registerModelTypes();
    // A record whose types list holds a text, and one with a change too
    // many, written field by field as a peer could.
    struct Case {
        const char *name;
        std::vector<Element *> types;
    };
    std::vector<Element *> tooMany;
    for (int i = 0; i <= ZqModifyParms::kMaxChanges; ++i) tooMany.push_back(Element::allocate_int(5));
    Case cases[] = {
        {"a type that is a text", {Element::allocate_int(5), Element::allocate_string("5")}},
        {"more changes than a record may carry", tooMany},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        ElementHolder types(Element::allocate_array(c.types));
        std::vector<char> record = model_test::encodeRecord([&](ZqStream &s) {
            int type = ZQ_TYPE_MODIFY_PARMS, tag = ZQ_ModifyParmsTypes, end = ZQ_SPEC_END_OF_CONTEXT;
            return s.route(type) && s.route(tag) && types->route(s) && s.route(end);
        });
        EXPECT_FALSE(readsBack(record));
    }
}
}  // namespace
