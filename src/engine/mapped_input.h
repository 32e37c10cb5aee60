// A regular input file mapped whole, so that a scan reads it where it lies in
// the page cache instead of copying it out read by read.
#pragma once

#include <cstddef>
#include <cstdint>

// Files smaller than this are read. Mapping costs a fixed setup and
// teardown (mmap, munmap, the page-table entries) that a few large reads do
// not have. Measured with bench/split_bench (see docs/performance.md): a
// count of a warm file took as long either way at 256 KiB; from 1 MiB on
// the mapping was faster (at 1 GiB, 245 against 300 ms on one CPU: the read
// copies every byte in the kernel, 220 ms per GiB here, while the page
// tables of the mapping cost 60 to 90).
inline constexpr std::int64_t MAP_MINIMUM_SIZE = 1 << 20;

struct MappedInput {
    const std::uint8_t* data = nullptr; // the input from the descriptor's offset on
    std::size_t size = 0;
    void* mapping = nullptr; // page-aligned start of the mapping
    std::size_t mapping_size = 0;
    std::int64_t offset = 0; // the descriptor's offset when it was mapped
};

// Maps what remains of the file open on descriptor, from its current offset
// to the size it has now, when that is a regular file of at least
// minimum_size bytes left and the file system can map it. Returns false
// when it is to be read instead (and changes nothing then).
bool map_input(int descriptor, MappedInput& input, std::int64_t minimum_size = MAP_MINIMUM_SIZE);

// Unmaps it and leaves the descriptor's offset past the mapped bytes, where
// reading them would have left it.
void unmap_input(MappedInput& input, int descriptor);
