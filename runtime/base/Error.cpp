/*
 * Logs a failed assertion, dumps the log to a file and aborts, in that order.
 */
#include "runtime/base/Error.h"

#include <unistd.h>

#include <cstdlib>

#include "runtime/base/Log.h"

namespace {
// An unset or empty TARV_LOG_DUMP_DIR means /tmp; the pid separates processes.
string fatalDumpPath() {
    const char *dir = std::getenv("TARV_LOG_DUMP_DIR");
    return string::format("%s/%s.fatal.%d", dir && *dir ? dir : "/tmp", programName(),
                          static_cast<int>(getpid()));
}
}  // namespace

void zqAssertFailed(const char *expr, const char *file, int line) {
    dprintfx(D::ALWAYS, "%s: assertion \"%s\" failed at %s:%d\n", programName(), expr, file,
             line);
    dumpLogsToFile(fatalDumpPath().c_str());
    std::abort();
}
