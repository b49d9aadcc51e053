// The reports an execution-daemon stand-in sends the job-queue daemon, as
// its test scripts them: each line appended to DIR/reports is one report,
// sent from the stand-in's own address (testing/README.md).
#pragma once

#include "runtime/base/String.h"

namespace standin {
// Follows DIR/reports on a thread of its own, for the stand-in's life.
// address: the stand-in's own; scheddPort: the job-queue daemon's on
// 127.0.0.1. Each line's outcome goes to DIR/events.
void followReportScript(const string &dir, const string &address, int scheddPort);
// Sends one script line now; the event line it records.
string sendScriptedReport(const string &line, const string &address, int scheddPort);
}  // namespace standin
