// Counting straight from the page cache: a large regular file is mapped in
// windows of a few MiB and counted where it lies, which saves the copy that
// every read makes (on the benchmark machine, most of what reading costs).
#pragma once

#include "engine/fast_kernel.h"

#include <cstddef>
#include <cstdint>

// Bytes mapped at a time; a multiple of every page size. The mapped pages
// count as resident, so this bounds what the mapping adds to the memory.
inline constexpr std::size_t MAP_WINDOW_SIZE = 4 << 20;

// Smaller files are read: mapping and unmapping cost more than the copy.
inline constexpr std::int64_t MAP_MINIMUM_SIZE = 4 << 20;

struct MappedCount {
    std::int64_t count = 0;  // occurrences starting before resume
    std::int64_t resume = 0; // the first start not yet counted
};

// Counts the occurrences wholly inside the first size bytes of the file open
// on descriptor, mapping window_size bytes at a time (a multiple of the page
// size). Stops early, at the start of a window, where a window cannot be
// mapped or where the file turns out shorter than size (the file was cut
// while being counted, which the system reports as a bus error on the
// missing pages): the caller reads the rest from resume on, as if nothing
// had been mapped. *tuned as for tune_filter_once.
MappedCount count_mapped(FastPattern& fast, const FastKernel& kernel, bool* tuned, int descriptor,
                         std::int64_t size, std::size_t window_size = MAP_WINDOW_SIZE);
