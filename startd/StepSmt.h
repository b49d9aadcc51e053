// The node's SMT setting as a parallel step that keeps the node to itself
// asks for it: switched at the step's start, put back when the start fails
// and restored to the boot state at the step's end.
#pragma once

class StartdStep;

namespace StepSmt {
// At the start (step lock held): whether the step's request was handled,
// which a failed start then puts back.
bool atStart(StartdStep *step);
void afterFailedStart(StartdStep *step);
// At the step's end.
void atEnd(StartdStep *step);
}  // namespace StepSmt
