/*
 * Folds getpwuid_r's error code and its null result for an unknown user into one -1.
 */
#include "runtime/security/Passwd.h"

int getpwuid_zq(uid_t uid, struct passwd *pw, char *buf, size_t size) {
    struct passwd *found = nullptr;
    if (getpwuid_r(uid, pw, buf, size, &found) != 0 || !found) return -1;
    return 0;
}
