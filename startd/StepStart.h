// Acceptance and start of a step received with a start order: the status
// file of the step, its entry in the starter table, the start tests with
// their reject codes and the launch of its starter.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/base/String.h"

class StartdStep;

namespace StepStart {
// Acceptance answers.
constexpr int kAccepted = 1;
constexpr int kIgnored = 2;
constexpr int kRejected = -1;
constexpr int kFailed = 0;

// Records the step in its status file: 1, 2, -1 or 0.
int accept_start_job_request(StartdStep *step);
// The start tests, then the starter; 0 when it was launched, else the
// reject code (the step is rejected with it).
int start_job_request(StartdStep *step);
// A dispatch time as the log lines give it ("UNKNOWN" for 0), written
// into buffer.
const char *dispatchText(int64_t when, char *buffer, size_t size);
// The lines of a step received with a start order: its dispatch, its job key.
void logReceived(const StartdStep *step);
// The text of a reject code (empty for a code without one).
string rejectText(int code);
// Marks this machine's status of the step rejected (12) with the code's
// text, followed by the caller's detail when it gives one.
void rejectJob(StartdStep *step, int code, const string &detail = string());
}  // namespace StepStart
