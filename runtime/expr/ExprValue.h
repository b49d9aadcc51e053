// ExprValue: what an expression or one of its attributes evaluates to: a
// number, a truth value or a text.
#pragma once

#include <string>

struct ExprValue {
    enum Kind { NUMBER, BOOL, TEXT };
    Kind kind = BOOL;
    double number = 0;
    bool truth = false;
    std::string text;

    static ExprValue of(double v) { return ExprValue{NUMBER, v, false, {}}; }
    static ExprValue of(bool v) { return ExprValue{BOOL, 0, v, {}}; }
    static ExprValue of(std::string v) { return ExprValue{TEXT, 0, false, std::move(v)}; }
};
