// The per-file summary lines, written only for a positive count.
#pragma once

#include "modes/file_output.h"

#include <cstdio>

void print_match_summary(FILE* messages, const char* name, long long count);
void print_replace_summary(FILE* messages, const char* name, long long count);
void output_match_summary(FileOutput& output, const char* name, long long count);
