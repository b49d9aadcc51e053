// The key line of the master configuration file.
#pragma once

#include "runtime/base/String.h"

// Rewrites file without its first "TarvConfigShmKey" line and with
// "TarvConfigShmKey = key" as its last line: a missing or unreadable file
// reads as empty. The new text goes into a temporary file beside it, is
// synced and renamed over it, so that a crash leaves the old file or the
// new one. Throws a LoaderError when it cannot be written.
void writeShmKeyLine(int key, const string &file);
// The text with the key line replaced, as writeShmKeyLine writes it.
std::string withShmKeyLine(const std::string &text, int key);
