// The processing modes. Each works from the program-wide settings and
// ScanContext; the driver calls exactly one of them.
#pragma once

#include "common/scan_context.h"

// Input admission: true for a regular file (links followed); otherwise
// writes its message to context.messages and returns false.
bool is_regular_file(const ScanContext& context, const char* path);

void search_files();
void replace_to_output();
void replace_in_place();
void filter_stream();

// Summary lines, written only for a positive count.
void print_match_summary(FILE* messages, const char* name, long long count);
void print_replace_summary(FILE* messages, const char* name, long long count);
