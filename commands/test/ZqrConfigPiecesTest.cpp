// zqrconfig's own pieces: the regrouping of -c arguments into
// keyword=value texts and the master configuration file's lines put out
// of force.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/frame/ListReaders.h"
#include "commands/zqrconfig/MasterFileEdit.h"
#include "commands/zqrconfig/StringsConvert.h"

namespace {
// The texts strings_convert makes of args; {"<none>"} when it refuses them.
std::vector<std::string> convert(std::vector<std::string> args) {
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char **out = strings_convert(argv.data(), '=');
    if (!out) return {"<none>"};
    std::vector<std::string> texts;
    for (char **p = out; *p; ++p) texts.emplace_back(*p);
    freeStringList(out);
    return texts;
}

TEST(StringsConvert, EachKeywordStartsATextAndItsValueMaySpanArguments) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        {{"CLASS", "=", "a", "b", "PRIO=5"}, {"CLASS = a b", "PRIO=5 "}},
        {{"KEY", "=", "a", "b"}, {"KEY = a b "}},
        {{"A=B=5"}, {"A=", "B=5 "}},
        {{"A=1", "B=2", "C=3"}, {"A=1", "B=2", "C=3 "}},
        // Comparison operators are part of a value, not assignments.
        {{"EXPR=x", "!=", "y"}, {"EXPR=x != y "}},
        {{"EXPR=a<=b", "c>=d"}, {"EXPR=a<=b c>=d "}},
        {{"a", "b=c"}, {"<none>"}},
        {{"=", "x"}, {"<none>"}},
        {{"A", "=", "=", "b"}, {"<none>"}},
        {{"A!=", "=", "b"}, {"<none>"}},
        {{"NOSEPARATOR"}, {"<none>"}},
        {{}, {"<none>"}},
    };
    for (const Case &c : cases) {
        std::string shown;
        for (const std::string &a : c.args) shown += "[" + a + "]";
        EXPECT_EQ(convert(c.args), c.texts) << shown;
    }
}

TEST(MasterFileEdit, OnlyLinesInForceNamingTheKeywordAreCommentedOut) {
    struct Case {
        const char *name;
        std::string contents;
        const char *needle;
        const char *unless;
        std::string edited;
    };
    const Case cases[] = {
        {"the database lines, any case",
         "TarvUserid = tarv\nTarvDB = old\n  tarvdb=older\n# TarvDB = comment\n\n",
         "tarvdb", nullptr,
         "TarvUserid = tarv\n#TarvDB = old\n#  tarvdb=older\n# TarvDB = comment\n\n"},
        {"the configuration file but not the key",
         "TarvConfig = /c\nTarvConfigShmKey = 7\nTarvConfigServer = m\n", "tarvconfig",
         "tarvconfigshmkey", "#TarvConfig = /c\nTarvConfigShmKey = 7\n#TarvConfigServer = m\n"},
        {"a last line without its line end gets one", "TarvDB = x", "tarvdb", nullptr,
         "#TarvDB = x\n"},
        {"indented comments stay", "   # TarvDB\n\t\n", "tarvdb", nullptr, "   # TarvDB\n\t\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(commentOutLines(c.contents, c.needle, c.unless), c.edited) << c.name;
}
}  // namespace
