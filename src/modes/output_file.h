// Destination-file handling shared by the named-output and in-place modes:
// opening with the right creation rules, and removing only what is safe to
// remove.
#pragma once

#include <cstdio>
#include <sys/types.h>

// Opens path for writing as a buffered binary stream. exclusive: fail when the
// name exists (a file this run creates); otherwise create or empty it.
FILE* open_output(const char* path, bool exclusive, mode_t mode);

// True when the opened stream is a regular file: only such an output may be
// removed again. A device or FIFO given as the output is never removed.
bool stream_is_regular(FILE* stream);

// Removes path when is_regular; true when it is gone or was never ours to remove.
bool remove_output(const char* path, bool is_regular);

// Removes an output that must not stand (as remove_output does); a removal
// that fails is fatal.
void discard_output(const char* path, bool is_regular);

// discard_output, then the end of the run with status 1: the cleanup after a
// failed write or read. The caller has set the commit flag, so an interrupt
// cannot cut it short.
[[noreturn]] void abandon_output(const char* path, bool is_regular);

// Gives the finished temporary file the input's owner and group where the
// process may, then its permission bits. The owner comes first because a
// change of owner clears the set-id bits.
void copy_owner_and_mode(FILE* output, FILE* input);
