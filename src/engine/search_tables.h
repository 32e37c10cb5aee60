// Shift and folding tables for the search bytes, and the block scanner that
// counts every occurrence of them in a stream, overlapping ones included.
#pragma once

#include "common/constants.h"
#include "common/scan_context.h"

#include <cstdint>

struct SearchTables {
    std::int32_t pattern_length = 0;        // 1 to MAX_PATTERN once built
    std::uint8_t pattern[MAX_PATTERN] = {}; // search bytes, A-Z lowered with -i
    std::int32_t skip_table[256] = {};      // shift per byte under the scan position
    std::uint8_t fold_table[256] = {};      // value a data byte is compared under
    bool ignore_case = false;
    // The one block buffer, shared by the scanner, the replacement and the
    // report. Room for one block only: positions past BLOCK_SIZE never exist.
    std::uint8_t block_buffer[BLOCK_SIZE] = {};
};

extern SearchTables search_tables;

void build_search_tables(SearchTables& tables, const std::uint8_t* bytes, int length,
                         bool ignore_case);

// Counts the occurrences in context.input, choosing the fastest engine that
// prints exactly what the block engine prints. Afterwards context.read_failed
// tells whether the input reported an error (the count then covers what was
// read).
std::int64_t scan_stream(ScanContext& context, SearchTables& tables);

// The block engine itself: reads BLOCK_SIZE blocks through the stream and
// reports each match while its block is in tables.block_buffer.
std::int64_t block_scan_stream(ScanContext& context, SearchTables& tables);
