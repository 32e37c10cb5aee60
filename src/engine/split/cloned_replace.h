// A replacement of the same length as its pattern into a file system that
// shares blocks between files: the output is made a clone of the whole input
// first (one call, no byte read or written), and then only the blocks that
// hold a replaced occurrence are written over, whole, from the mapping with
// the replacements in them. The file system gives out just those blocks, and
// the rest of the input is never copied, not even by the kernel, nor brought
// into the output's page cache.
#pragma once

#include "engine/scan.h"
#include "engine/search_tables.h"

#include <cstddef>
#include <cstdint>

// Replaces in [data, data + size), the whole file open on input from its
// first byte, every occurrence taken from left to right without overlap
// with replacement (tables.pattern_length bytes), into output, a regular file
// this run created or emptied. threads workers find the occurrences chunk by
// chunk; the calling thread selects and writes them in order. Returns the
// number of replacements, or -1 once a write failed. Sets *cloned to false,
// leaving the output empty, where the file system does not clone the input
// into the output or the replacements change too many blocks for a clone to
// pay; the caller then replaces it another way. A bus error (the input cut
// short) sets scan.read_failed.
std::int64_t cloned_replace(Scan& scan, const SearchTables& tables, const std::uint8_t* replacement,
                            const std::uint8_t* data, std::size_t size, int input, int output,
                            int threads, bool* cloned);
