// The one open(2) of the program: retried while a signal cuts it short.
#pragma once

#include <sys/types.h>

// open(path, flags, mode), again after EINTR; the descriptor, or -1 with
// errno set.
int open_file(const char* path, int flags, mode_t mode = 0);
