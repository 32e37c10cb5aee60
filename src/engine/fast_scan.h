// The streaming counter of the fast path: the same count and the same
// per-match records as block_scan_stream, from large raw reads.
#pragma once

#include "engine/fast_io.h"
#include "engine/scan.h"
#include "engine/search_tables.h"

#include <cstddef>
#include <cstdint>

// Reads descriptor to its end in pieces of read_size bytes (1 to
// FAST_READ_SIZE). Each record gets the block that the block engine would
// have held when it found the match, so the context windows are the same.
// A record the sink could not write ends the scan, as in block_scan_stream.
std::int64_t fast_scan_stream(Scan& scan, const SearchTables& tables, int descriptor,
                              std::size_t read_size = FAST_READ_SIZE);
