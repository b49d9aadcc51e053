/*
 * Converts a usage record to a flat array and back, so that one loop in route serves both
 * directions. The index of each value is its place on the stream, so toValues and fromValues must
 * agree on it.
 */
#include "runtime/model/Rusage.h"

#include <cstdint>

#include "runtime/stream/ZqStream.h"

void Rusage::toValues(long long *v) const {
    v[0] = ru.ru_utime.tv_sec;
    v[1] = ru.ru_utime.tv_usec;
    v[2] = ru.ru_stime.tv_sec;
    v[3] = ru.ru_stime.tv_usec;
    v[4] = ru.ru_maxrss;
    v[5] = ru.ru_ixrss;
    v[6] = ru.ru_idrss;
    v[7] = ru.ru_isrss;
    v[8] = ru.ru_minflt;
    v[9] = ru.ru_majflt;
    v[10] = ru.ru_nswap;
    v[11] = ru.ru_inblock;
    v[12] = ru.ru_oublock;
    v[13] = ru.ru_msgsnd;
    v[14] = ru.ru_msgrcv;
    v[15] = ru.ru_nsignals;
    v[16] = ru.ru_nvcsw;
    v[17] = ru.ru_nivcsw;
}

void Rusage::fromValues(const long long *v) {
    ru.ru_utime.tv_sec = v[0];
    ru.ru_utime.tv_usec = v[1];
    ru.ru_stime.tv_sec = v[2];
    ru.ru_stime.tv_usec = v[3];
    ru.ru_maxrss = v[4];
    ru.ru_ixrss = v[5];
    ru.ru_idrss = v[6];
    ru.ru_isrss = v[7];
    ru.ru_minflt = v[8];
    ru.ru_majflt = v[9];
    ru.ru_nswap = v[10];
    ru.ru_inblock = v[11];
    ru.ru_oublock = v[12];
    ru.ru_msgsnd = v[13];
    ru.ru_msgrcv = v[14];
    ru.ru_nsignals = v[15];
    ru.ru_nvcsw = v[16];
    ru.ru_nivcsw = v[17];
}

int Rusage::route(ZqStream &s) {
    long long values[kValueCount];
    toValues(values);
    for (long long &v : values) {
        // The copy gives the stream an int64_t to bind to, which on some platforms is a different
        // type from long long.
        int64_t wide = v;
        if (!s.route(wide)) return 0;
        v = wide;
    }
    // Reached only when all the values got through, so a failed read leaves ru unchanged.
    if (s.decoding()) fromValues(values);
    return 1;
}
