// The password-database look-up the daemons use: reentrant, into the
// caller's buffer.
#pragma once

#include <pwd.h>
#include <sys/types.h>

#include <cstddef>

// 0 with *pw filled (its strings in buf), or -1 when the user is unknown
// or the buffer is too small.
int getpwuid_zq(uid_t uid, struct passwd *pw, char *buf, size_t size);
