// Cutting a file to a length, over EINTR; letting go of a removed file.
#pragma once

#include <sys/types.h>

// Sets the file's length; 0 or -1 with errno.
int truncateTo(int fd, off_t length);

// For a file no name refers to any more (removed, or replaced by a
// rename), about to be closed: its blocks are freed in steps of
// stepBytes from its end. Freed at once, a big file's blocks make one
// long file-system transaction that every other file's sync on that
// file system waits behind. A file still linked is left as it is.
void freeUnlinkedInSteps(int fd, off_t stepBytes);
