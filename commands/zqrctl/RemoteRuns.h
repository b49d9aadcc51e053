// The programs zqrctl runs: locally, and on other machines through the
// remote shell. Every run is an argument vector, never a command line for
// a shell: a host or a keyword cannot become a command.
#pragma once

#include <string>
#include <vector>

// Runs argv as a child with descriptors 3 and up closed, and waits for it:
// its exit status (128 + the signal for a killed one), or -1 when it could
// not be started.
int runChild(const std::vector<std::string> &argv);

// Whether host may be handed to the remote shell: a machine of the
// configuration, spelt only with letters, digits, '.', '-' and '_', not
// beginning with '-'.
bool acceptableHost(const std::string &host);

// The remote shell's words followed by the host, then the rest.
std::vector<std::string> remoteArgv(const std::vector<std::string> &shell, const std::string &host,
                                    const std::vector<std::string> &rest);
