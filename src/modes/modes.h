// The processing modes. Each works from the run's Job alone; the driver
// calls exactly one of them.
#pragma once

#include "modes/job.h"

#include <cstdio>

void search_files(const Job& job);
void replace_to_output(const Job& job);
void replace_in_place(const Job& job);
void filter_stream(const Job& job);

// Summary lines, written only for a positive count.
void print_match_summary(FILE* messages, const char* name, long long count);
void print_replace_summary(FILE* messages, const char* name, long long count);
