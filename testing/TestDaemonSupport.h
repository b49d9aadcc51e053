// Pieces shared by the test daemons that the multi-process tests start:
// the events file the tests read and the one-int request they answer.
#pragma once

#include "runtime/base/String.h"
#include "runtime/stream/ZqStream.h"

// Appends line and a newline to the file "events" in dir; callers on several
// threads may share it (the write is serialised). A failure is ignored: the
// test that reads the file sees the line missing.
void appendEvent(const string &dir, const string &line);

// Decodes a request record holding one int; false if it is truncated.
bool readRequestInt(ZqStream &s, int &v);
