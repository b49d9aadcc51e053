// The configuration start-up's run of the configuration loader: where the
// configuration lives in a database or comes from a configuration server,
// a program that starts the system has the loader make (or refresh) the
// machine's configuration segment before it reads it.
#pragma once

#include "runtime/base/String.h"

// The loader: /usr/bin/Tarv_configurator, or TARV_CONFIGURATOR for a
// program that does not run with raised privileges.
string configuratorPath();
// Runs the loader with its standard output on /dev/null and waits for it;
// its exit status, or -1 with why when it could not be run or did not exit.
int runConfigurator(string &why);
