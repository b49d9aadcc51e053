// Policy expressions: what each form evaluates to against a machine's and
// a step's attributes, which ones cannot be evaluated, and the errors of
// texts that cannot be read.
#include <gtest/gtest.h>

#include <string>

#include "runtime/expr/Expr.h"

namespace {
// KeyboardIdle is exactly 15 * 60, so the cases can test both sides of a comparison's boundary:
// 900 > 840 holds, 900 > 900 does not.
ExprAttributes machine() {
    ExprAttributes a;
    a.set("KeyboardIdle", ExprValue::of(900.0));
    a.set("LoadAvg", ExprValue::of(0.25));
    a.set("Cpus", ExprValue::of(8.0));
    a.set("State", ExprValue::of(std::string("Idle")));
    a.set("Class", ExprValue::of(std::string("small")));
    return a;
}

TEST(Expr, EachFormEvaluatesAsTheGrammarSays) {
    struct Case {
        const char *text;
        int answer;  // -1: cannot be evaluated
        // The expected truth value, used only when answer is 0.
        int result;
    } cases[] = {
        {"T", 0, 1},
        {"false", 0, 0},
        {"KeyboardIdle > 14 * 60", 0, 1},
        {"KeyboardIdle > 15 * 60", 0, 0},
        {"keyboardidle >= 900 && LoadAvg < 0.3", 0, 1},
        {"(KeyboardIdle < 60) || (LoadAvg > 1.5)", 0, 0},
        {"!(LoadAvg > 0.2)", 0, 0},
        {"State == \"Idle\" && Class != \"large\"", 0, 1},
        {"State == \"idle\"", 0, 0},  // texts compare exactly
        {"Cpus / 4 == 2", 0, 1},
        {"Cpus - 10 < -1", 0, 1},
        {"2 + 3 * 4 == 14", 0, 1},
        {"Cpus", 0, 1},            // a number: 0 is false
        {"Cpus - 8", 0, 0},
        {"T == F", 0, 0},
        // Short circuits: the unknown side is never reached.
        {"F && Unknown > 1", 0, 0},
        {"T || Cpus / 0", 0, 1},
        // Cannot be evaluated.
        {"Unknown > 1", -1, 0},
        {"Cpus / 0 > 1", -1, 0},
        {"State > \"A\"", -1, 0},
        {"State == 3", -1, 0},
        {"State", -1, 0},
        {"!State", -1, 0},
        {"-State", -1, 0},
        {"State + 1 > 0", -1, 0},
        {"T && State", -1, 0},
    };
    const ExprAttributes scope = machine();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        auto e = Expr::parse(c.text, error);
        ASSERT_NE(e, nullptr) << error;
        // Neither truth value is -7, so a failed evaluation that wrote to result would show.
        int result = -7;
        EXPECT_EQ(evaluate_bool(e.get(), result, scope), c.answer);
        if (c.answer == 0) EXPECT_EQ(result, c.result);
        else EXPECT_EQ(result, -7);  // left as it was
    }
    // A missing expression counts as one that cannot be evaluated.
    int result = 0;
    EXPECT_EQ(evaluate_bool(nullptr, result, scope), -1);
}

// The whole message is compared, column included. Columns count from 1 and mark where reading
// stopped: "(LoadAvg < 1" has 12 characters, so its missing ")" is reported at column 13.
TEST(Expr, TextsThatCannotBeReadSayWhyAndWhere) {
    struct Case {
        std::string text;
        const char *error;
    } cases[] = {
        {"", "the expression is empty at column 1"},
        {"   ", "the expression is empty at column 4"},
        {"KeyboardIdle >", "the expression ends too soon at column 15"},
        {"(LoadAvg < 1", "\")\" is missing at column 13"},
        {"State == \"Idle", "the text is not closed at column 10"},
        {"LoadAvg < 1 LoadAvg", "unexpected \"L\" at column 13"},
        {"Cpus = 8", "unexpected \"=\" at column 6"},
        {"1e5 > 2", "\"1\" is not a number at column 1"},
        {"0x10 > 2", "\"0\" is not a number at column 1"},
        {"Cpus > 1.2.3", "unexpected \".\" at column 11"},
        {"a $ b", "unexpected \"$\" at column 3"},
        {std::string(65, '(') + "1" + std::string(65, ')'),
         "the expression nests deeper than 64 at column 65"},
        {std::string(70, '!') + "T", "the expression nests deeper than 64 at column 65"},
        {std::string(Expr::kMaxLength + 1, ' '),
         "the expression is longer than 4096 characters"},
    };
    for (const Case &c : cases) {
        // Shortened because some of the texts are very long, one of them over 4096 characters.
        SCOPED_TRACE(c.text.substr(0, 40));
        std::string error;
        EXPECT_EQ(Expr::parse(c.text, error), nullptr);
        EXPECT_EQ(error, c.error);
    }
    // Many parts side by side, none nested deep.
    std::string sum = "1";
    // 301 numbers and 300 additions make 601 nodes, over the limit of 512, while the text has only
    // 1201 characters and so passes the length check.
    for (int i = 0; i < 300; ++i) sum += " + 1";
    std::string error;
    EXPECT_EQ(Expr::parse(sum, error), nullptr);
    // Finding the message at position 0 checks its beginning only, which leaves the column open.
    EXPECT_EQ(error.rfind("the expression has more than 512 parts", 0), 0u) << error;
    std::string fits = "1";
    // 201 numbers and 200 additions, with the comparison and its right side, make 403 nodes, which
    // fits. The tree leans 200 additions deep to the left, so this also shows that such a chain
    // does not count as nesting.
    for (int i = 0; i < 200; ++i) fits += " + 1";
    auto e = Expr::parse(fits + " == 201", error);
    ASSERT_NE(e, nullptr) << error;
    int result = 0;
    // The expression names no attribute, so an empty scope is enough.
    EXPECT_EQ(evaluate_bool(e.get(), result, ExprAttributes()), 0);
    EXPECT_EQ(result, 1);
}
}  // namespace
