// Shift and folding tables for the search bytes: built once per run, then
// only read, by every scan of the run.
#pragma once

#include "common/constants.h"

#include <cstdint>

struct SearchTables {
    std::int32_t pattern_length = 0;        // 1 to MAX_PATTERN once built
    std::uint8_t pattern[MAX_PATTERN] = {}; // search bytes, A-Z lowered with -i
    std::int32_t skip_table[256] = {};      // shift per byte under the scan position
    std::uint8_t fold_table[256] = {};      // value a data byte is compared under
    bool ignore_case = false;
    // Every search byte is zero: the pattern then matches throughout every
    // hole, which the paths that pass over holes must not skip.
    bool zeros_only = false;
};

void build_search_tables(SearchTables& tables, const std::uint8_t* bytes, int length,
                         bool ignore_case);
