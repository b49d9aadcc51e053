// The administrator identity: the user the daemons run as when they are
// not root, named by the first entry of the TARV_ADMIN setting. Set at
// start-up (and on reconfiguration) before other threads read it.
#pragma once

#include <sys/types.h>

#include "runtime/base/String.h"

extern uid_t ZelkorUid;
extern gid_t ZelkorGid;
extern string ZelkorUidName;
extern string ZelkorGidName;
extern string ZelkorHome;

// Takes the administrator from the TARV_ADMIN value (names separated by
// blanks or commas; the first is the administrator user). 0 on success;
// -1 when the list is empty or the user or its group cannot be found, and
// then the ids are -1 (which every identity switch refuses) and the names
// empty, so nothing can run as an unknown administrator.
int setAdministrator(const string &tarvAdmin);
