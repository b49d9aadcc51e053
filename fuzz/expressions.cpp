// A policy expression of the configuration as the execution daemon reads
// it: the text is read, and what reads is evaluated against a machine's
// attributes; a read expression must evaluate or refuse, never fail.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "runtime/expr/Expr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const ExprAttributes machine = [] {
        ExprAttributes a;
        a.set("KeyboardIdle", ExprValue::of(900.0));
        a.set("LoadAvg", ExprValue::of(0.25));
        a.set("State", ExprValue::of(std::string("Idle")));
        a.set("Class", ExprValue::of(std::string("small")));
        return a;
    }();
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::string why;
    std::unique_ptr<Expr> e = Expr::parse(text, why);
    if (!e) {
        if (why.empty()) std::abort();
        return 0;
    }
    int result = -1;
    if (evaluate_bool(e.get(), result, machine) == 0 && result != 0 && result != 1) std::abort();
    return 0;
}
