// The count and the per-match records of an input that lies whole in memory
// (a mapped file): the same results as fast_scan_stream, without copying the
// data out of the page cache, and split across threads workers.
#pragma once

#include "common/scan_context.h"
#include "engine/search_tables.h"

#include <cstddef>
#include <cstdint>

// Counts the occurrences in [data, data + size), the input from its offset
// 0, and reports each one when context.show_location is set, with the window
// of the block that the block engine would have held. A bus error (a
// mapped file cut short) ends the scan with context.read_failed set, as a
// failed read does. threads: the workers (1: this thread alone); chunk_size
// as for split_count (0: SPLIT_CHUNK_SIZE).
std::int64_t mapped_scan(ScanContext& context, const SearchTables& tables, const std::uint8_t* data,
                         std::size_t size, int threads, std::size_t chunk_size = 0);
