// The central-manager record file "Tarv_CM" of a directory: the name of
// the central manager, which the master writes when the manager changes.
#pragma once

#include <cstdio>

// The file opened with the fopen mode (created with the mask 022); null
// for no directory or when it cannot be opened.
FILE *OpenCmFile(const char *dir, const char *mode);
// A heap copy of at most 256 bytes of the file, or null.
char *ReadCmRec(const char *dir);
