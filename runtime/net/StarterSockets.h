// Where the execution daemon and its starters meet: the Unix sockets of
// both live in one private directory inside the communication directory
// (mode 0700, owned by the administrator), so that no other local user
// can reach or replace them. COMM itself stays open to every user (the
// submit socket lives there). Both programs name the sockets here.
#pragma once

#include <sys/types.h>

#include "runtime/base/String.h"

namespace StarterSockets {
// comm + "/startd": the private directory.
string directory(const string &comm);
// The execution daemon's own transaction socket: "<dir>/.startd_sun".
string startdPath(const string &comm);
// A starter's transaction socket: "<dir>/.<pid>_startd_sun".
string transactionPath(const string &comm, pid_t starter);
// A starter's passed-connection socket: "<dir>/.<pid>_pos_sun".
string passedSocketPath(const string &comm, pid_t starter);
// A step's child socket: "<dir>/.<step id>_child_sun".
string childPath(const string &comm, const string &stepId);
}  // namespace StarterSockets
