// The cfgloc file: where a machine's data source name (DSN) for the
// configuration database is kept apart from the master configuration
// file, as a "DSN = name" line ('#' begins a comment line).
#pragma once

#include "runtime/base/String.h"

// The cfgloc file's path: TARV_CFGLOC when it is set and the process is
// not running with raised privileges, /etc/Tarv.cfgloc otherwise.
string defcfgloc();
// The DSN the file names; empty when the file cannot be read or names none.
string get_dsn(const string &path);
