#include "runtime/model/StepVars.h"

#include "runtime/model/FieldValue.h"
#include "runtime/stream/ZqStream.h"

namespace {
[[maybe_unused]] const bool registered = [] {
    ContextFactory::add_context_allocator(ZQ_TYPE_STEP_VARS,
                                          []() -> Context * { return new StepVars; });
    register_type_name(ZQ_TYPE_STEP_VARS, "StepVars");
    register_specification_name(ZQ_StepVarsFlags, "ZQ_StepVarsFlags");
    register_specification_name(ZQ_StepVarsClass, "ZQ_StepVarsClass");
    register_specification_name(ZQ_StepVarsWallClockHard, "ZQ_StepVarsWallClockHard");
    register_specification_name(ZQ_StepVarsWallClockSoft, "ZQ_StepVarsWallClockSoft");
    register_specification_name(ZQ_StepVarsHoldType, "ZQ_StepVarsHoldType");
    register_specification_name(ZQ_StepVarsNotification, "ZQ_StepVarsNotification");
    return true;
}();
}  // namespace

template <class F>
int StepVars::forEachField(F &&f) {
    return f(ZQ_StepVarsFlags, flags) && f(ZQ_StepVarsClass, className) &&
           f(ZQ_StepVarsWallClockHard, wallClockHard) &&
           f(ZQ_StepVarsWallClockSoft, wallClockSoft) && f(ZQ_StepVarsHoldType, holdType) &&
           f(ZQ_StepVarsNotification, notification);
}

int StepVars::encode(ZqStream &s) {
    return forEachField([&](ZQ_Specification code, auto &) { return route_variable(s, code); });
}

Element *StepVars::fetch(ZQ_Specification spec) {
    return fetchField([this](auto &&f) { return forEachField(f); }, spec);
}

int StepVars::insert(ZQ_Specification spec, Element *v) {
    if (!v) return 0;
    ElementHolder value(v);
    int result = insertField([this](auto &&f) { return forEachField(f); }, spec, *v);
    return result >= 0 ? result : Context::insert(spec, value.release());
}

int StepVars::routeFastPath(ZqStream &s) {
    return forEachField([&](ZQ_Specification, auto &field) { return s.route(field); });
}
