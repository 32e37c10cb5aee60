// The block engine's streaming replacement, reading through the scan's block
// reader and writing through the output stream's buffer: copies scan.input
// to scan.output with every non-overlapping occurrence, taken from left to
// right, replaced.
#pragma once

#include "engine/scan.h"
#include "engine/search_tables.h"

#include <cstdint>

// Returns the number of replacements, or -1 as soon as a write took fewer
// bytes than it was given; scan.read_failed tells whether the input failed.
// Records stop at the first one scan.sink cannot write; the output goes on.
// input_may_have_holes: scan.input is a regular file that may have holes (it
// is given fewer blocks than its size needs); where scan.owned_output
// too, the output is given the input's holes (sparse_stream).
std::int64_t block_replace_stream(Scan& scan, const SearchTables& tables,
                                  const std::uint8_t* replacement, std::uint16_t replacement_length,
                                  bool input_may_have_holes);

// Every byte written through the stream, holes of the input included.
inline std::int64_t block_replace_stream(Scan& scan, const SearchTables& tables,
                                         const std::uint8_t* replacement,
                                         std::uint16_t replacement_length) {
    return block_replace_stream(scan, tables, replacement, replacement_length, false);
}
