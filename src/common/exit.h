// Every way the program ends goes through here, so that standard output is
// flushed and checked once and standard error is never written while data
// still waits in standard output's buffer, and so that an output file still
// being written (not yet in its commit) is removed, as an interrupt would.
#pragma once

#include <cstdio>

// Writes "brepl: ", the formatted message and "\n" to standard error and
// ends the program with exit status 1.
[[noreturn]] void fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Flushes standard output and ends the program with status; a failed write
// to standard output anywhere in the run turns the status into 1 with
// "brepl: error writing standard output".
[[noreturn]] void exit_program(int status);

// The same check for a normal return from main: returns the final status.
int finish_program(int status);

// Flushes standard output before anything goes to standard error.
void flush_standard_output();

// Records that the run must end with status 1 although it went on (a read
// error on one of several inputs).
void note_failure();

// While threads of the run besides the main one run (workers, the thread
// that closes old files), an end of the program skips the exit handlers
// (_exit once standard output is flushed): such a thread may be inside a
// file, and nothing it uses may be torn down under it. Each start is told
// with true and each end with false.
void set_threads_running(bool running);

// Writes a non-fatal message to messages and flushes standard output at
// once: only per-match records wait in its buffer, so an interrupt that ends
// the run cannot swallow a message about an earlier file.
void print_message(FILE* messages, const char* format, ...) __attribute__((format(printf, 2, 3)));
