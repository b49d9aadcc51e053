// Reading keyword values by kind, and the keyword table every value is
// read against.
#include <gtest/gtest.h>

#include <set>

#include "runtime/config/ConfigValue.h"
#include "runtime/config/ZqLimit.h"
#include "runtime/model/Element.h"

namespace {
// Checks how keyword text becomes a typed ConfigValue, and that the keyword table behind it is
// consistent. A Kw picks a KeywordDef, parseValue reads text by that definition, and the accessors
// number, first, second, text, list and real give the result. Values then go through their element
// form and back, where the definition is applied again. The table tests walk all entries by index
// and try the lookups by name, by code and by nearest spelling. ParseCase is the row shared by the
// two large parsing tables.
struct ParseCase {
    Kw keyword;
    const char *text;
    bool ok;
    int64_t number;  // number(), or first() for limits and ranges
    int64_t second;  // second() for limits and ranges
};

TEST(ConfigValue, NumbersTruthValuesAndSizes) {
    // Size units are powers of 1024 in either case, with an optional blank: "3 MB" is 3 * 1048576
    // = 3145728. Permissions are read as octal, so "0698" fails at its 9. Debug flags may mix
    // names and hexadecimal numbers, separated by commas or blanks, and are or-ed together: the
    // first such row gives 0x100120.
    const ParseCase cases[] = {
        {Kw::RESTARTS_PER_HOUR, "7", true, 7, 0},
        {Kw::RESTARTS_PER_HOUR, " 7 ", true, 7, 0},
        {Kw::RESTARTS_PER_HOUR, "-1", false, 0, 0},  // below the range
        {Kw::RESTARTS_PER_HOUR, "7x", false, 0, 0},
        {Kw::RESTARTS_PER_HOUR, "", false, 0, 0},
        {Kw::RESTARTS_PER_HOUR, "99999999999", false, 0, 0},  // beyond 32 bits
        {Kw::JOB_LIMIT_POLICY, "-5", true, -5, 0},
        {Kw::NETWORK_ID, "9223372036854775807", true, INT64_MAX, 0},
        {Kw::NETWORK_ID, "9223372036854775808", false, 0, 0},
        {Kw::START_DAEMONS, "TRUE", true, 1, 0},
        {Kw::START_DAEMONS, "no", true, 0, 0},
        {Kw::START_DAEMONS, "off", true, 0, 0},
        {Kw::START_DAEMONS, "2", false, 0, 0},
        {Kw::MAX_SCHEDD_LOG, "64kb", true, 64 << 10, 0},
        {Kw::MAX_SCHEDD_LOG, "3 MB", true, 3 << 20, 0},
        {Kw::MAX_SCHEDD_LOG, "1g", true, int64_t(1) << 30, 0},
        {Kw::MAX_SCHEDD_LOG, "100", false, 0, 0},  // below 4096
        {Kw::MAX_SCHEDD_LOG, "9999999999tb", false, 0, 0},
        {Kw::MAX_SCHEDD_LOG, "5 parsecs", false, 0, 0},
        {Kw::HISTORY_PERMISSION, "0640", true, 0640, 0},
        {Kw::HISTORY_PERMISSION, "0698", false, 0, 0},
        {Kw::HISTORY_PERMISSION, "17777", false, 0, 0},
        {Kw::SCHEDD_DEBUG, "D_LOCKS, 0x100 d_jobflow", true, 0x20 | 0x100 | 0x100000, 0},
        {Kw::SCHEDD_DEBUG, "", true, 0, 0},
        {Kw::SCHEDD_DEBUG, "D_LOCKZ", false, 0, 0},
        {Kw::ACCT, "A_ON A_RES", true, 0x9, 0},
    };
    for (const ParseCase &c : cases) {
        const KeywordDef &def = Keywords::def(c.keyword);
        SCOPED_TRACE(std::string(def.name) + " = \"" + c.text + "\"");
        ConfigValue v;
        string why;
        // The assertion ends the test at the first row whose outcome differs, since v could not be
        // compared meaningfully after that; the trace set above names the keyword and text.
        ASSERT_EQ(parseValue(def, c.text, v, why), c.ok) << why.c_str();
        if (c.ok) {
            EXPECT_EQ(v.number(), c.number);
        } else {
            // A refusal must come with a reason, which is what an administrator would have to go
            // by.
            EXPECT_FALSE(why.empty());
        }
    }
}

TEST(ConfigValue, LimitsAndRanges) {
    const int64_t U = ConfigValue::kUnlimited;
    // A limit is written hard first, then soft, and a single value fills both. Times are read in
    // base 60 from the right, so "1:30" is 60 + 30 = 90 seconds and "2:00:00" is 7200. The notify
    // ranges run the other way: both numbers are required and the first may not exceed the second.
    const ParseCase cases[] = {
        {Kw::WALL_CLOCK_LIMIT, "unlimited", true, U, U},
        {Kw::WALL_CLOCK_LIMIT, "90", true, 90, 90},
        {Kw::WALL_CLOCK_LIMIT, "1:30", true, 90, 90},
        {Kw::WALL_CLOCK_LIMIT, "2:00:00,1:00:00", true, 7200, 3600},
        {Kw::WALL_CLOCK_LIMIT, "100:00:00", true, 360000, 360000},  // hours may exceed 59
        {Kw::WALL_CLOCK_LIMIT, "unlimited, 3600", true, U, 3600},
        {Kw::WALL_CLOCK_LIMIT, "3600, unlimited", false, 0, 0},  // soft above hard
        {Kw::WALL_CLOCK_LIMIT, "1:00,2:00", false, 0, 0},
        {Kw::WALL_CLOCK_LIMIT, "1:60", false, 0, 0},
        {Kw::WALL_CLOCK_LIMIT, "1:2:3:4", false, 0, 0},
        {Kw::WALL_CLOCK_LIMIT, "1h", false, 0, 0},
        {Kw::DATA_LIMIT, "2gb,1gb", true, int64_t(2) << 30, int64_t(1) << 30},
        {Kw::DATA_LIMIT, "-1", true, U, U},
        {Kw::NOFILE_LIMIT, "1024", true, 1024, 1024},
        {Kw::NOFILE_LIMIT, "1kb", false, 0, 0},  // a count takes no unit
        {Kw::FS_NOTIFY, "1mb,2mb", true, 1 << 20, 2 << 20},
        {Kw::FS_NOTIFY, "2mb,1mb", false, 0, 0},
        {Kw::FS_NOTIFY, "2mb", false, 0, 0},
        {Kw::INODE_NOTIFY, "10,20", true, 10, 20},
    };
    for (const ParseCase &c : cases) {
        const KeywordDef &def = Keywords::def(c.keyword);
        SCOPED_TRACE(std::string(def.name) + " = \"" + c.text + "\"");
        ConfigValue v;
        string why;
        ASSERT_EQ(parseValue(def, c.text, v, why), c.ok) << why.c_str();
        // A refused row has no numbers to compare; the zeros in the table are only fillers.
        if (!c.ok) continue;
        EXPECT_EQ(v.first(), c.number);
        EXPECT_EQ(v.second(), c.second);
    }
}

TEST(ConfigValue, TextsPathsListsAndChoices) {
    ConfigValue v;
    string why;
    ASSERT_TRUE(parseValue(Keywords::def(Kw::TARV_ADMIN), "  root, tarv ,ops  bob ", v, why));
    // Commas and blanks both separate, in any mix, so " ," yields no empty entry between tarv and
    // ops.
    EXPECT_EQ(v.list(), (std::vector<string>{"root", "tarv", "ops", "bob"}));
    ASSERT_TRUE(parseValue(Keywords::def(Kw::TARV_ADMIN), "", v, why));
    EXPECT_TRUE(v.list().empty());
    ASSERT_TRUE(parseValue(Keywords::def(Kw::SPOOL), "/var/spool/tarv", v, why));
    EXPECT_EQ(v.text(), "/var/spool/tarv");
    // Paths must be absolute.
    EXPECT_FALSE(parseValue(Keywords::def(Kw::SPOOL), "spool", v, why));
    ASSERT_TRUE(parseValue(Keywords::def(Kw::SPOOL), "", v, why));  // unset
    ASSERT_TRUE(parseValue(Keywords::def(Kw::ACTION_ON_MAX_REJECT), "sysHold", v, why));
    EXPECT_EQ(v.text(), "SYSHOLD");  // the table's spelling
    EXPECT_FALSE(parseValue(Keywords::def(Kw::ACTION_ON_MAX_REJECT), "HOLDS", v, why));
    ASSERT_TRUE(parseValue(Keywords::def(Kw::SPEED), "0.75", v, why));
    EXPECT_DOUBLE_EQ(v.real(), 0.75);
    // The C library's number parsing accepts "nan" and "inf", and "1e999" overflows a double to
    // infinity, so a reader has to refuse these on purpose.
    for (const char *bad : {"-1", "fast", "nan", "inf", "1e999"})
        EXPECT_FALSE(parseValue(Keywords::def(Kw::SPEED), bad, v, why)) << bad;
}

// The element form of every kind reads back as the same value, and an
// element of the wrong form is refused.
TEST(ConfigValue, ElementFormRoundTripsAndRefusesForeignForms) {
    const struct {
        Kw keyword;
        const char *text;
    } cases[] = {
        {Kw::RESTARTS_PER_HOUR, "9"},
        {Kw::NETWORK_ID, "123456789012"},
        {Kw::SPEED, "1.5"},
        {Kw::START_DAEMONS, "false"},
        {Kw::CLASS_COMMENT, "a class"},
        {Kw::SPOOL, "/s"},
        {Kw::TARV_ADMIN, "a b c"},
        {Kw::SCHEDD_DEBUG, "D_ALWAYS D_LOCKS"},
        {Kw::SECURITY_MECHANISM, "dce"},
        {Kw::HISTORY_PERMISSION, "0600"},
        {Kw::MAX_SCHEDD_LOG, "8kb"},
        {Kw::WALL_CLOCK_LIMIT, "1:00:00,30:00"},
        {Kw::STACK_LIMIT, "unlimited"},
        {Kw::FS_SUSPEND, "1kb,2kb"},
    };
    for (const auto &c : cases) {
        const KeywordDef &def = Keywords::def(c.keyword);
        SCOPED_TRACE(def.name);
        ConfigValue v, back;
        string why;
        ASSERT_TRUE(parseValue(def, c.text, v, why)) << why.c_str();
        ElementHolder e(v.toElement(c.keyword));
        ASSERT_TRUE(e.get());
        // Reads into a second, untouched value with the same definition, so equality below shows
        // that the element alone carries the whole value.
        ASSERT_TRUE(back.fromElement(def, e.get()));
        EXPECT_TRUE(back == v) << back.format().c_str() << " vs " << v.format().c_str();
    }
    ConfigValue v;
    // The text "7" would parse for this keyword, but an element must already have the right type;
    // strings are not converted to numbers.
    ElementHolder text(Element::allocate_string("7"));
    EXPECT_FALSE(v.fromElement(Keywords::def(Kw::RESTARTS_PER_HOUR), text.get()));
    // The type is right here and the number is not: 70000 is above 65535, the highest port.
    // Elements go through range checks just as text does.
    ElementHolder big(Element::allocate_int(70000));
    EXPECT_FALSE(v.fromElement(Keywords::def(Kw::SCHEDD_STREAM_PORT), big.get()));
    ElementHolder word(Element::allocate_string("kerberos"));
    EXPECT_FALSE(v.fromElement(Keywords::def(Kw::SECURITY_MECHANISM), word.get()));
    ElementHolder relative(Element::allocate_string("spool"));
    EXPECT_FALSE(v.fromElement(Keywords::def(Kw::SPOOL), relative.get()));
    // One entry of the wrong type refuses the whole list instead of being dropped.
    ElementHolder mixed(
        Element::allocate_array({Element::allocate_string("a"), Element::allocate_int(1)}));
    EXPECT_FALSE(v.fromElement(Keywords::def(Kw::TARV_ADMIN), mixed.get()));
}

TEST(KeywordTable, EveryKeywordHasOneDefinitionWithAUsableDefault) {
    std::set<std::string> names;
    std::set<int> specs;
    for (int i = 0; i < Keywords::count; ++i) {
        const KeywordDef &d = Keywords::at(i);
        SCOPED_TRACE(d.name);
        // The enum value doubles as the index into the table, so a keyword added to one must go to
        // the same position in the other.
        EXPECT_EQ(static_cast<int>(d.id), i);
        // Lookup ignores case, so two names differing only in case would collide; they are
        // compared in lower case for that reason.
        std::string lower(d.name);
        for (char &ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_TRUE(names.insert(lower).second) << "spelled twice";
        EXPECT_TRUE(specs.insert(d.spec).second) << "code used twice";
        EXPECT_NE(d.scopes, 0u);
        ConfigValue v;
        string why;
        // A default has to pass the same parsing and range checks as text typed by an
        // administrator, so changing a range can break its default.
        EXPECT_TRUE(parseValue(d, d.defaultText, v, why)) << why.c_str();
        // Comparing addresses shows that the lookup returns this very table entry, not merely one
        // that looks alike.
        EXPECT_EQ(Keywords::byName(d.name), &d);
        EXPECT_EQ(Keywords::bySpec(d.spec), &d);
        // Configuration-file keywords are upper case, stanza keywords lower.
        const bool upper = std::string(d.name) == [&] {
            std::string u(d.name);
            for (char &ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            return u;
        }();
        // Holds in both directions: a name in upper case must have scope F, and one with scope F
        // must be in upper case. A keyword therefore cannot keep a lower-case stanza name and also
        // be allowed in the file.
        EXPECT_EQ(upper, (d.scopes & Scope::F) != 0);
    }
}

TEST(KeywordTable, LookupIgnoresCaseAndSuggestsTheNearestKeyword) {
    EXPECT_EQ(Keywords::byName("polling_frequency"), &Keywords::def(Kw::POLLING_FREQUENCY));
    EXPECT_EQ(Keywords::byName("POLLING_FREQ"), nullptr);
    // Suggestions are limited to the scopes asked for: max_starter is one letter short of
    // max_starters, which is offered for scope M but not for C.
    const struct {
        const char *typed;
        unsigned scopes;
        const char *meant;  // null: nothing close enough
    } cases[] = {
        {"POLLING_FREQENCY", Scope::F, "POLLING_FREQUENCY"},
        {"RESTATRS_PER_HOUR", Scope::F, "RESTARTS_PER_HOUR"},  // two letters swapped
        {"max_starter", Scope::M, "max_starters"},
        {"max_starter", Scope::C, nullptr},  // not a class keyword
        {"NICE_AND_QUIET", Scope::F, nullptr},
    };
    for (const auto &c : cases) {
        const KeywordDef *found = Keywords::closest(c.typed, c.scopes);
        // A missing suggestion where one is expected fails the check without a crash, because
        // found is tested before its name is read.
        if (!c.meant)
            EXPECT_EQ(found, nullptr) << c.typed;
        else
            EXPECT_TRUE(found && std::string(found->name) == c.meant) << c.typed;
    }
}
}  // namespace
