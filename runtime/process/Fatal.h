// zqexcept: the end of a process that cannot go on. It logs the text with
// the place, writes the log buffer out and ends the process with the exit
// code.
#pragma once

[[noreturn]] void zqexcept(const char *text, const char *file, int line, int exitCode);

#define ZQ_EXCEPT(text, exitCode) zqexcept((text), __FILE__, __LINE__, (exitCode))
