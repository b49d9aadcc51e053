// Access tests of files and directories the daemons use: for the calling
// process, or for every user of the machine (the permission bits of owner,
// group and others all grant it).
#pragma once

namespace Access {
enum Who { SELF, ALL_USERS };
}  // namespace Access

// mode: F_OK, R_OK, W_OK or X_OK. 0 when granted; -1 with errno set
// otherwise (ENOENT and the like from stat, EACCES when a permission is
// missing). An execute test of SELF wants a regular file.
int zq_accessx(const char *path, int mode, Access::Who who);
