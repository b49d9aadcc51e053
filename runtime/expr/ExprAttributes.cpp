/*
 * Keeps attributes in the order they were first set and finds them by a linear scan without regard
 * to case, so setting "cpus" after "Cpus" replaces the value under the first spelling.
 */
#include <strings.h>

#include "runtime/expr/ExprScope.h"

void ExprAttributes::set(std::string name, ExprValue value) {
    for (auto &[known, v] : values_)
        if (strcasecmp(known.c_str(), name.c_str()) == 0) {
            v = std::move(value);
            return;
        }
    values_.emplace_back(std::move(name), std::move(value));
}

bool ExprAttributes::lookup(const std::string &name, ExprValue &out) const {
    for (const auto &[known, v] : values_)
        if (strcasecmp(known.c_str(), name.c_str()) == 0) {
            out = v;
            return true;
        }
    return false;
}
