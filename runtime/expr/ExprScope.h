// ExprScope: the attributes an expression may name, looked up by name
// without regard to case. ExprAttributes holds them as a list of values.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "runtime/expr/ExprValue.h"

class ExprScope {
  public:
    virtual ~ExprScope() = default;
    // Whether the attribute is known; its value in out.
    virtual bool lookup(const std::string &name, ExprValue &out) const = 0;
};

class ExprAttributes : public ExprScope {
  public:
    void set(std::string name, ExprValue value);
    bool lookup(const std::string &name, ExprValue &out) const override;

  private:
    std::vector<std::pair<std::string, ExprValue>> values_;
};
