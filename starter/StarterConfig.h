// The cluster settings the starter reads, with the built-in defaults when
// no configuration is in force.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/base/String.h"
#include "runtime/config/Keyword.h"

class ZqCluster;

namespace StarterConfig {
ZqCluster *cluster();
string text(Kw keyword);
int64_t number(Kw keyword, int64_t fallback);
bool flag(Kw keyword);
const std::vector<string> &list(Kw keyword);
// The nice value of a class stanza (0 when none is configured).
int classNice(const string &className);
// The time the children get between a terminating signal and SIGKILL
// (STARTER_KILL_GRACE seconds, 120 by default), in milliseconds.
long killGraceMs();
}  // namespace StarterConfig
