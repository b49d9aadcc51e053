// Reentrant look-ups in the system's user and group databases.
#pragma once

#include <sys/types.h>

#include <vector>

#include "runtime/base/String.h"

struct UserEntry {
    string name;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    string home;
};

// 0 found, 1 no such user, -1 the database could not be read (errno).
int lookUpUser(const string &name, UserEntry &out);
int lookUpUserById(uid_t uid, UserEntry &out);
// The name of a group: 0, 1 no such group, -1 error.
int lookUpGroupName(gid_t gid, string &name);
// The user's groups, the primary group first: 0 or -1 (errno).
int groupsOfUser(const string &name, gid_t primary, std::vector<gid_t> &groups);
// The names of the groups that have one (others are skipped): 0 or -1.
int groupNamesOf(const std::vector<gid_t> &groups, std::vector<string> &names);
