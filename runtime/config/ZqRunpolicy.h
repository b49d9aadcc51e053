// ZqRunpolicy: how many starters a machine runs and of which run classes,
// from its machine stanza, with the counts of starters in use that the
// execution daemon keeps. ZqRunclass: one run class of the policy, its
// state marks, its starters (configured and in use) and the steps of the
// class that run. The policy expressions come with it.
#pragma once

#include <memory>
#include <vector>

#include "runtime/base/String.h"
#include "runtime/expr/Expr.h"

class ZqMachineStanza;

class ZqRunclass {
  public:
    enum Flag { DRAINED = 2, NOT_CONFIGURED = 4, DRAINING_PARTIALLY = 8 };

    explicit ZqRunclass(const string &className, int max = 0) : name(className), maxStarters(max) {}

    string name;
    int flags = 0;
    int maxStarters = 0;
    int startersInUse = 0;
    std::vector<string> stepNames;
};

// One policy expression of the machine: its text and what was read of it
// (null when it could not be read, so that it cannot be evaluated).
struct ZqPolicyExpression {
    string text;
    std::shared_ptr<const Expr> expr;
};

class ZqRunpolicy {
  public:
    ZqRunpolicy() = default;
    // The stanza's starter maxima and its run classes: each entry of its
    // "class" list is name(starters) or a bare name (one starter), and a
    // name given again adds its starters. An entry that does not read so
    // is skipped and logged.
    explicit ZqRunpolicy(const ZqMachineStanza &stanza);
    ZqRunpolicy(const ZqRunpolicy &) = delete;
    ZqRunpolicy &operator=(const ZqRunpolicy &) = delete;

    // The class of that name (compared exactly), or null.
    ZqRunclass *get_runclass(const string &name) const;
    // Appends a class the policy owns from now on.
    ZqRunclass *addRunclass(std::unique_ptr<ZqRunclass> runclass);

    int maxStarters = 0;
    int dstgMaxStarters = 0;
    int startersInUse = 0;
    int dstgStartersInUse = 0;
    std::vector<std::unique_ptr<ZqRunclass>> classes;
    // START, SUSPEND, CONTINUE, VACATE and KILL; a text that cannot be
    // read is logged with why.
    ZqPolicyExpression start, suspend, resume, vacate, kill;
};
