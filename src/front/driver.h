// Program entry, option loop, usage text, licence notice and fatal errors.
#pragma once

#include "modes/job.h"

#include <cstdio>

// The whole program; returns the exit status for a normal end.
int brepl_main(int argc, char* argv[]);

// Reads the command line into job: settings, patterns, record form and file
// names. The usage and licence texts go to messages; they and every command
// error end the run.
void parse_options(int argc, char* argv[], Job& job, FILE* messages);
void print_usage(FILE* messages);
void print_licence(FILE* messages);
