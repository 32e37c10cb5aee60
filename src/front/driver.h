// Program entry, option loop, usage text, licence notice and fatal errors.
#pragma once

#include <cstdio>

// The whole program; returns the exit status for a normal end.
int brepl_main(int argc, char* argv[]);

int parse_options(int argc, char* argv[]);
void print_usage(FILE* messages);
void print_licence(FILE* messages);
