// The tree of a read expression (for Expr's parser and evaluator only).
#pragma once

#include <memory>
#include <string>

#include "runtime/expr/Expr.h"

struct Expr::Node {
    enum Kind { LITERAL, ATTRIBUTE, NOT, NEGATE, BINARY };
    enum Op { OR, AND, EQ, NE, LT, LE, GT, GE, ADD, SUB, MUL, DIV };
    Kind kind = LITERAL;
    Op op = OR;
    ExprValue value;   // LITERAL
    std::string name;  // ATTRIBUTE
    std::unique_ptr<Node> left, right;
};
