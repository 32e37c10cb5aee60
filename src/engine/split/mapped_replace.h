// Replacement of an input that lies whole in memory (a mapped regular file):
// the output and the count of block_replace_stream, made chunk by chunk and,
// on several threads, by workers that each rewrite a chunk while one thread
// writes the chunks out in order. Unchanged stretches are copied by the
// kernel and holes of the input stay holes when the output is a file this
// run owns (stored_output).
#pragma once

#include "engine/scan.h"
#include "engine/search_tables.h"

#include <cstddef>
#include <cstdint>

// Workers for one replacement at most: one thread writes all of the output,
// and beyond this many the workers only wait for it, their wake-ups and page
// faults costing more than they gain (docs/performance.md, "Tuning constants").
inline constexpr int MAX_REPLACE_THREADS = 6;

// Where the rewritten bytes go and what may be asked of the file system.
struct ReplaceTarget {
    int output = -1;
    // The input file behind the mapping: its data extents tell where its
    // holes are, and the kernel copies from it; -1 for neither.
    int input = -1;
    std::int64_t input_offset = 0; // the file offset of the mapping's first byte
    // The output is a regular file that this run created or emptied and
    // writes from its start: holes may be left in it, and the kernel may copy
    // into it. Otherwise every byte is written.
    bool owned_output = false;
    // Long unchanged stretches are copied by the kernel (copy_file_range)
    // from input instead of being written from the mapping. Only with
    // owned_output and an input; the caller decides whether it pays.
    bool kernel_copy = false;
    // The mapping reads no page around a fault (MappedInput::holes_zeroed):
    // each chunk's data is asked for before it is read.
    bool read_ahead = false;
    // The data is a file mapping whose pages may be given back once the
    // output they make is written (release_mapped_pages): a later read maps
    // them again.
    bool release_pages = false;
    // The output's write-back is started by the workers as it is written
    // (sync_file_range), rather than by the one thread that writes it: the
    // caller's file system would start it later on that thread anyway.
    bool early_write_back = false;
};

// Rewrites [data, data + size), the input from its offset 0, to
// target.output. Returns the number of replacements, or -1 once a write
// failed. A bus error (a mapped file cut short), or a kernel copy that finds
// the file shorter, ends it with scan.read_failed set. threads: workers that
// rewrite chunks (1: this thread alone); chunk_size: match starts per chunk
// at most (0: as large as the bounded chunk output allows).
std::int64_t mapped_replace(Scan& scan, const SearchTables& tables, const std::uint8_t* replacement,
                            std::uint16_t replacement_length, const std::uint8_t* data,
                            std::size_t size, const ReplaceTarget& target, int threads,
                            std::size_t chunk_size = 0);
