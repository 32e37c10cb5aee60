// The count and the per-match records of an input that lies whole in memory
// (a mapped file): the same results as fast_scan_stream, without copying the
// data out of the page cache, and split across workers.
#pragma once

#include "common/progress.h"
#include "engine/kernel/kernel.h"
#include "engine/scan.h"
#include "engine/search_tables.h"
#include "engine/split/chunks.h"
#include "engine/split/workers.h"

#include <cstddef>
#include <cstdint>

// How an input held whole in memory is scanned.
struct MappedScanOptions {
    int threads = 1;                           // workers, this thread one of them
    std::size_t chunk_size = SPLIT_CHUNK_SIZE; // starts a worker takes at a time
    // The data is a file mapping whose pages may be released once read
    // (release_mapped_pages).
    bool release_pages = false;
    // The file the data is mapped from, asked where its holes are, and the
    // file offset of the data's first byte; -1 when every byte is read.
    int descriptor = -1;
    std::uint64_t file_offset = 0;
    // The mapping reads no page around a fault (MappedInput::holes_zeroed):
    // each chunk's pages are asked for as it is handed out.
    bool read_ahead = false;
};

// Counting one buffer on several threads (split_count.cpp): the occurrences
// are split by their start into chunks that the workers take in turn, so
// that an occurrence across a chunk edge is counted once, by the chunk it
// starts in. Returns the number of occurrences that start in the chunks
// handed out by chunks, in data (the input from its first byte), counted by
// options.threads workers. Returns false when a bus error stopped a worker (the mapped data
// was cut short); *count is then incomplete. Each chunk's pages are released
// as soon as it is counted when options.release_pages. progress hears of
// every chunk counted; only this thread's own chunks may draw the line, the
// workers only count.
bool split_count(const FastPattern& fast, const FastKernel& kernel, const std::uint8_t* data,
                 ChunkSource& chunks, const MappedScanOptions& options, std::int64_t* count,
                 const ProgressHook& progress = {});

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
