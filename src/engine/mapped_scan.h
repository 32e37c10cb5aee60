// The count and the per-match records of an input that lies whole in memory
// (a mapped file): the same results as fast_scan_stream, without copying the
// data out of the page cache, and split across workers.
#pragma once

#include "engine/scan.h"
#include "engine/search_tables.h"
#include "engine/split_scan.h"

#include <cstddef>
#include <cstdint>

// Counts the occurrences in [data, data + size), the input from its offset
// 0, and hands their records to scan.sink when scan.records asks for them:
// in order, with the window of the block that the block engine would have
// held. On one thread each record is handed on by itself; split across
// workers, the sink gets several whole records at a time, always from this
// thread. A bus error (a mapped file cut short) ends the scan with
// scan.read_failed set, as a failed read does; a record the sink could not
// write ends it early without. With options.descriptor, the
// holes of the file are not read: a pattern with a byte other than zero
// cannot match inside one, and a pattern of zeros matches at every start
// there (counted; its records are formatted from the hole's zero bytes).
std::int64_t mapped_scan(Scan& scan, const SearchTables& tables, const std::uint8_t* data,
                         std::size_t size, const MappedScanOptions& options);
