// The streaming replacement of the fast path: the output and the count of
// block_replace_stream, from large raw reads and gathered raw writes. It
// prints no records; the block engine serves runs that ask for them.
#pragma once

#include "engine/io/raw_io.h"
#include "engine/scan.h"
#include "engine/search_tables.h"

#include <cstddef>
#include <cstdint>

// Reads input_descriptor to its end in pieces of read_size bytes (1 to
// FAST_READ_SIZE) and writes the rewritten bytes to output_descriptor.
// Returns the number of replacements, or -1 once a write failed; sets
// scan.read_failed on a read error, which ends the input. Works in the
// scan's input and write buffers.
std::int64_t fast_replace_stream(Scan& scan, const SearchTables& tables,
                                 const std::uint8_t* replacement, std::uint16_t replacement_length,
                                 int input_descriptor, int output_descriptor,
                                 std::size_t read_size = FAST_READ_SIZE);
