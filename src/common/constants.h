// Sizes shared by the front end, the engine and the modes.
#pragma once

#include <cstddef>
#include <cstdint>

// Longest search or replacement string, in bytes.
inline constexpr int MAX_PATTERN = 128;

// Most input bytes the block engine holds at once. Match report windows are cut
// at the edges of these blocks, so this value is part of the output format.
inline constexpr int BLOCK_SIZE = 512;

// Shift given to the last search byte. A skip-loop position below BLOCK_SIZE
// plus one ordinary shift (at most MAX_PATTERN) stays below this value, while
// a marker step always ends at or above it: that is how a candidate is told
// apart from "past the end of the block" with a single bound test.
inline constexpr int MATCH_SHIFT = BLOCK_SIZE + MAX_PATTERN;
static_assert(MATCH_SHIFT == 640);

// Stream buffer given to every data file the modes open.
inline constexpr std::size_t STREAM_BUFFER_SIZE = 0x4000;

// Files smaller than this are read: one read takes them whole, and the
// mapping's fixed costs (mmap, munmap, the page-table entries) are then no
// less than the copy (docs/performance.md, "Tuning constants").
inline constexpr std::int64_t MAP_MINIMUM_SIZE = 256 << 10;
