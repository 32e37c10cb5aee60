// Advice to the kernel on stretches of a file mapping, given as byte offsets
// from the mapped data: the kernel takes whole pages only.
#pragma once

#include <cstddef>
#include <cstdint>

// Gives advice (MADV_RANDOM, MADV_WILLNEED) on every page that holds a byte
// of [data + from, data + to).
void advise_mapped_pages(const std::uint8_t* data, std::size_t from, std::size_t to, int advice);

// Drops the page-table entries of the whole pages of [data + from, data +
// to), a stretch of a file mapping that has been read: the unmapping at the
// end then has nothing left to tear down on one thread (docs/performance.md,
// "Tuning constants"). The bytes stay readable: a later read of them maps
// them again from the page cache. Only for file mappings: anonymous memory
// would lose its contents.
void release_mapped_pages(const std::uint8_t* data, std::size_t from, std::size_t to);
