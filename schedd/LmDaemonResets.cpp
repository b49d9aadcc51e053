// The resets that tell the central manager and the resource manager that
// this daemon has (re)started or that their view of its jobs is wrong.
#include "runtime/base/Log.h"
#include "schedd/LmDaemon.h"

void LmDaemon::resetCM() {}
void LmDaemon::resetResMgr() {}
