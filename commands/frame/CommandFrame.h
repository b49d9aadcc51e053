// The frame every administration command starts and ends with: its name,
// the two printers over the message catalog, the check of the arguments
// for bytes outside ASCII, the version line, the shared fatal messages and
// the command's return code.
#pragma once

class ZqCluster;

// The command's name, the %1$s of every catalog message.
extern const char *cmdName;
// Set by -D of the commands that take it: the helpers write their warnings.
extern int Cmd_Debug;

// Sets the name, opens the catalog and makes the standard-output printer
// the default one.
void startCommand(const char *name);
// The printer through which messages are written: standard output (the
// results, help and most messages) or standard error.
void useOutPrinter();
void useSeverePrinter();
// Restores the built-in printer and ends the process with status.
[[noreturn]] void endCommand(int status);

// The return code a normal run ends with.
int *set_rc(int rc);
int get_rc();

// 1 for a byte outside ASCII.
int nls_verify_string(const char *name, const char *argument);
// The first nonzero answer of nls_verify_string over argv (the program
// path included), else 0.
int NLS_CommandLineCheck(int argc, char **argv, const char *name);
// The start's argument check: 7613-297 and exit 1 on a refused argument.
void checkCommandLine(int argc, char **argv);

// Reads the configuration when none is in force; the cluster of the
// configuration, or null when it could not be read.
ZqCluster *readCommandConfiguration();

// Prints the version line of the command.
void printVersionLine();

[[noreturn]] void OutOfMemory();
[[noreturn]] void InternalErrors();
// 7613-039 for option against the options it excludes; the caller then
// ends with its usage.
void printIncompatibility(const char *option, const char *others);
