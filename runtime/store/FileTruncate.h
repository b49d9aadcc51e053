// Cutting a file to a length, over EINTR.
#pragma once

#include <sys/types.h>

// Sets the file's length; 0 or -1 with errno.
int truncateTo(int fd, off_t length);
