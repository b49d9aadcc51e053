// The adapter operations applied to the adapters that carry a step's
// local tables (StartdStep::traverseSwitchTables): each answers nonzero to
// go on with the next adapter, 0 to stop there.
#pragma once

#include <vector>

#include "runtime/base/String.h"

class StartdStep;
class ZqSwitchAdapter;
class ZqSwitchTable;

// One object serves a whole walk, so result and error carry over from one adapter to the next and
// can be read after the last.
class StepSwitchTableFunctor {
  public:
    explicit StepSwitchTableFunctor(const string &name) : name_(name) {}
    virtual ~StepSwitchTableFunctor() = default;
    const string &name() const { return name_; }
    virtual int operator()(ZqSwitchAdapter *a, StartdStep *step, ZqSwitchTable *t) = 0;
    // 0 stands for success, which is also the value left when no adapter was visited.
    int result = 0;
    string error;

  private:
    string name_;
};

class LoadSWT : public StepSwitchTableFunctor {
  public:
    using StepSwitchTableFunctor::StepSwitchTableFunctor;
    int operator()(ZqSwitchAdapter *a, StartdStep *step, ZqSwitchTable *t) override;
    // usageNames and loaded run in parallel: loaded[i] is 1 once a table with usageNames[i] has
    // loaded on some adapter.
    std::vector<string> usageNames;
    std::vector<int> loaded;
    // Refreshed only after a failed load; until then it keeps the 1 set here.
    int allRequired = 1;
};

// For operations that need no state beyond the base class: the macro declares the class, and only
// operator() has to be defined.
#define TARVEX_SWT_FUNCTOR(Name)                                                  \
    class Name : public StepSwitchTableFunctor {                                  \
      public:                                                                     \
        using StepSwitchTableFunctor::StepSwitchTableFunctor;                     \
        int operator()(ZqSwitchAdapter *a, StartdStep *step, ZqSwitchTable *t) override; \
    };
TARVEX_SWT_FUNCTOR(UnloadSWT)
TARVEX_SWT_FUNCTOR(FreeSWT)
TARVEX_SWT_FUNCTOR(ConsumeSWT)
TARVEX_SWT_FUNCTOR(EnableSWT)
TARVEX_SWT_FUNCTOR(DisableSWT)
TARVEX_SWT_FUNCTOR(CheckForDisableSWT)
#undef TARVEX_SWT_FUNCTOR
