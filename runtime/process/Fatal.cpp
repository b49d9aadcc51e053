/*
 * Logs the reason, then ends the process through the process object if one exists, or directly
 * otherwise.
 */
#include "runtime/process/Fatal.h"

#include <unistd.h>

#include <cstdio>

#include "runtime/base/Log.h"
#include "runtime/process/NetProcess.h"

void zqexcept(const char *text, const char *file, int line, int exitCode) {
    dprintfx(D::ALWAYS, "%s: %s (%s:%d). Exiting with %d.\n", programName(), text ? text : "", file,
             line, exitCode);
    if (NetProcess::theNetProcess) {
        NetProcess::theNetProcess->dumpLogBuffer();
        NetProcess::theNetProcess->terminate(exitCode);
    }
    // Reached only without a process object, since terminate() does not return.
    dumpLogsToFile(
        string::format("/tmp/%s.buffer.%d", programName(), static_cast<int>(getpid())).c_str());
    fflush(nullptr);
    _exit(exitCode);
}
