// Evaluating a read expression against a scope of attributes.
#include "runtime/expr/Expr.h"

#include "runtime/expr/ExprNode.h"

namespace {
using Node = Expr::Node;

const char *kindName(ExprValue::Kind k) {
    return k == ExprValue::NUMBER ? "a number" : k == ExprValue::BOOL ? "a truth value" : "a text";
}

// Any number but 0 is true, so -1 is true as well. A text is refused and leaves out unchanged.
bool truthOf(const ExprValue &v, bool &out, std::string &error) {
    if (v.kind == ExprValue::BOOL) out = v.truth;
    else if (v.kind == ExprValue::NUMBER) out = v.number != 0;
    else {
        error = "a text is not a truth value";
        return false;
    }
    return true;
}

// Declared ahead because logical and eval call each other.
bool eval(const Node &n, const ExprScope &scope, ExprValue &out, std::string &error);

bool compare(Node::Op op, const ExprValue &l, const ExprValue &r, ExprValue &out,
             std::string &error) {
    // Different kinds are an error even for == and !=: 1 == "1" fails instead of being false.
    if (l.kind != r.kind) {
        error = std::string("cannot compare ") + kindName(l.kind) + " with " + kindName(r.kind);
        return false;
    }
    int order = 0;
    // order is negative, 0 or positive. The second comparison gives 0 or 1, so 2 against 3 gives
    // -1, 3 against 3 gives 0 and 4 against 3 gives 1.
    if (l.kind == ExprValue::NUMBER) order = l.number < r.number ? -1 : l.number > r.number;
    else if (l.kind == ExprValue::TEXT) order = l.text.compare(r.text);
    else order = static_cast<int>(l.truth) - static_cast<int>(r.truth);
    if (l.kind != ExprValue::NUMBER && op != Node::EQ && op != Node::NE) {
        error = std::string(kindName(l.kind)) + " has no order";
        return false;
    }
    bool v = false;
    switch (op) {
        case Node::EQ: v = order == 0; break;
        case Node::NE: v = order != 0; break;
        case Node::LT: v = order < 0; break;
        case Node::LE: v = order <= 0; break;
        case Node::GT: v = order > 0; break;
        // GE ends up here, since eval passes only the operators from EQ to GE.
        default: v = order >= 0; break;
    }
    out = ExprValue::of(v);
    return true;
}

bool arithmetic(Node::Op op, const ExprValue &l, const ExprValue &r, ExprValue &out,
                std::string &error) {
    if (l.kind != ExprValue::NUMBER || r.kind != ExprValue::NUMBER) {
        error = "arithmetic needs numbers";
        return false;
    }
    double v = 0;
    switch (op) {
        case Node::ADD: v = l.number + r.number; break;
        case Node::SUB: v = l.number - r.number; break;
        case Node::MUL: v = l.number * r.number; break;
        default:
            // Checked first, because a floating-point division by 0 would give an infinity or a
            // NaN instead of an error.
            if (r.number == 0) {
                error = "division by 0";
                return false;
            }
            v = l.number / r.number;
    }
    out = ExprValue::of(v);
    return true;
}

// Evaluates the right side only when the left leaves the answer open. So 0 && x is false even if x
// is unknown, while 1 && x fails with the error for x. The result is a truth value even for
// numbers: 2 && 3 gives true.
bool logical(const Node &n, const ExprScope &scope, ExprValue &out, std::string &error) {
    ExprValue side;
    bool left = false, right = false;
    if (!eval(*n.left, scope, side, error) || !truthOf(side, left, error)) return false;
    // The left side alone may decide.
    if (n.op == Node::AND ? !left : left) {
        out = ExprValue::of(left);
        return true;
    }
    if (!eval(*n.right, scope, side, error) || !truthOf(side, right, error)) return false;
    // With the left side true for AND, or false for OR, the answer is the right side's truth.
    out = ExprValue::of(right);
    return true;
}

bool eval(const Node &n, const ExprScope &scope, ExprValue &out, std::string &error) {
    switch (n.kind) {
        case Node::LITERAL: out = n.value; return true;
        case Node::ATTRIBUTE:
            if (scope.lookup(n.name, out)) return true;
            error = "\"" + n.name + "\" is not known";
            return false;
        case Node::NOT: {
            bool v = false;
            // out serves as scratch space for the operand, so after a false return its content
            // means nothing.
            if (!eval(*n.left, scope, out, error) || !truthOf(out, v, error)) return false;
            out = ExprValue::of(!v);
            return true;
        }
        case Node::NEGATE:
            if (!eval(*n.left, scope, out, error)) return false;
            if (out.kind != ExprValue::NUMBER) {
                error = "\"-\" needs a number";
                return false;
            }
            out.number = -out.number;
            return true;
        case Node::BINARY: break;
    }
    if (n.op == Node::OR || n.op == Node::AND) return logical(n, scope, out, error);
    ExprValue l, r;
    if (!eval(*n.left, scope, l, error) || !eval(*n.right, scope, r, error)) return false;
    // Relies on the comparison operators standing together in Node::Op, from EQ to GE; an operator
    // added between them would be sent to compare. AND and OR have left above, and what remains is
    // arithmetic.
    if (n.op >= Node::EQ && n.op <= Node::GE) return compare(n.op, l, r, out, error);
    return arithmetic(n.op, l, r, out, error);
}
}  // namespace

Expr::Expr(std::unique_ptr<Node> root) : root_(std::move(root)) {}
// Defined here, where ExprNode.h is included, because Expr.h only declares Node and the unique_ptr
// needs the complete type to delete it.
Expr::~Expr() = default;

bool Expr::evaluate(const ExprScope &scope, ExprValue &out, std::string &error) const {
    // Cleared so that text from an earlier evaluation does not outlast a success.
    error.clear();
    return eval(*root_, scope, out, error);
}

// result is written only when 0 is returned, so a caller's preset value survives a failure. The
// error text is dropped.
int evaluate_bool(const Expr *expr, int &result, const ExprScope &scope) {
    if (!expr) return -1;
    ExprValue value;
    std::string error;
    bool truth = false;
    if (!expr->evaluate(scope, value, error) || !truthOf(value, truth, error)) return -1;
    result = truth ? 1 : 0;
    return 0;
}
