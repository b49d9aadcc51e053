/*
 * Fills the two usage records of a status: figures of reaped children are added to the job's
 * record, while the starter's record is overwritten with the calling process's totals from
 * getrusage.
 */
#include <sys/resource.h>

#include "runtime/model/Status.h"
#include "runtime/process/Process.h"

namespace {
// Carries full seconds out of the microseconds: 0.7 s plus 0.6 s gives 1300000 microseconds, which
// become 1 s and 300000.
void addTime(timeval &sum, const timeval &part) {
    sum.tv_sec += part.tv_sec;
    sum.tv_usec += part.tv_usec;
    if (sum.tv_usec >= 1000000) {
        sum.tv_sec += sum.tv_usec / 1000000;
        sum.tv_usec %= 1000000;
    }
}
}  // namespace

void Status::accumRusage(const Process &child) {
    const struct rusage p = child.usage();
    struct rusage &s = jobUsage_.ru;
    addTime(s.ru_utime, p.ru_utime);
    addTime(s.ru_stime, p.ru_stime);
    // A peak, not an amount: the children ran one after another.
    if (p.ru_maxrss > s.ru_maxrss) s.ru_maxrss = p.ru_maxrss;
    s.ru_ixrss += p.ru_ixrss;
    s.ru_idrss += p.ru_idrss;
    s.ru_isrss += p.ru_isrss;
    s.ru_minflt += p.ru_minflt;
    s.ru_majflt += p.ru_majflt;
    s.ru_nswap += p.ru_nswap;
    s.ru_inblock += p.ru_inblock;
    s.ru_oublock += p.ru_oublock;
    s.ru_msgsnd += p.ru_msgsnd;
    s.ru_msgrcv += p.ru_msgrcv;
    s.ru_nsignals += p.ru_nsignals;
    s.ru_nvcsw += p.ru_nvcsw;
    s.ru_nivcsw += p.ru_nivcsw;
}

int Status::setStarterRusage() {
    return getrusage(RUSAGE_SELF, &starterUsage_.ru);
}
