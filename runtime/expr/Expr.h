// Expr: a policy expression of the configuration (the machine's START,
// SUSPEND, CONTINUE, VACATE and KILL), read once and evaluated against the
// attributes of a machine and a step.
//
//   or      := and { "||" and }
//   and     := compare { "&&" compare }
//   compare := sum [ ("==" | "!=" | "<" | "<=" | ">" | ">=") sum ]
//   sum     := product { ("+" | "-") product }
//   product := unary { ("*" | "/") unary }
//   unary   := ("!" | "-") unary | primary
//   primary := number | "text" | T | F | TRUE | FALSE | attribute | "(" or ")"
//
// Words are read without regard to case. Numbers compare with numbers,
// texts and truth values with their own kind (texts exactly); "&&", "||"
// and "!" take truth values or numbers (0 is false) and stop as soon as
// the answer is known.
#pragma once

#include <memory>
#include <string>

#include "runtime/expr/ExprScope.h"
#include "runtime/expr/ExprValue.h"

class Expr {
  public:
    // Bounds on what one expression may hold, so that neither reading nor
    // evaluating it can run deep.
    static constexpr size_t kMaxLength = 4096;
    static constexpr int kMaxNodes = 512;
    static constexpr int kMaxDepth = 64;

    // The expression of text, or null with why it cannot be read in error.
    static std::unique_ptr<Expr> parse(const std::string &text, std::string &error);
    ~Expr();

    // The value against scope; false when it cannot be evaluated (an
    // unknown attribute, kinds that do not go together, a division by 0),
    // with why in error.
    bool evaluate(const ExprScope &scope, ExprValue &out, std::string &error) const;

    struct Node;

  private:
    explicit Expr(std::unique_ptr<Node> root);
    std::unique_ptr<Node> root_;
};

// 0 with the expression's truth in result, or -1 when it cannot be
// evaluated (also a null expression, one that could not be read) or its
// value is a text.
int evaluate_bool(const Expr *expr, int &result, const ExprScope &scope);
