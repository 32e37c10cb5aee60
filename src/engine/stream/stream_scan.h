// The streaming counter of the fast path: the same count and the same
// per-match records as block_scan_stream, from large raw reads.
#pragma once

#include "engine/io/raw_io.h"
#include "engine/scan.h"
#include "engine/search_tables.h"

#include <cstddef>
#include <cstdint>

// Reads descriptor to its end in pieces of read_size bytes (1 to
// FAST_READ_SIZE). Each record gets the block that the block engine would
// have held when it found the match, so the context windows are the same.
// A record the sink could not write ends the scan, as in block_scan_stream.
// expected_size, when above 0, is the size the input had a moment ago: a read
// that comes short once that much is read is taken as the end, without a
// last read to find it. A file that has changed since is still read to its
// end: one that shrank gives a short read before that size, one that grew
// full reads past it or everything in the short one. A size of 0 tells
// nothing: a file of /proc and the like says 0 and has content, given in
// short reads, so only a read that returns no bytes ends it.
std::int64_t fast_scan_stream(Scan& scan, const SearchTables& tables, int descriptor,
                              std::size_t read_size = FAST_READ_SIZE,
                              std::int64_t expected_size = -1);
