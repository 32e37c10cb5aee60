// Where a regular file holds data and where it has holes, as its file system
// records them (lseek SEEK_DATA / SEEK_HOLE): a hole reads as zero bytes and
// need not be read at all.
#pragma once

#include <cstdint>

// Data bytes [start, end) of a file.
struct DataExtent {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

// The first data extent of the file open on descriptor that ends after
// offset, clipped to [offset, size): returns true with extent set
// (extent.start == extent.end == size when only a hole remains). Returns
// false when the file system cannot tell (no SEEK_DATA support, or not a
// file that has extents): the caller treats the rest as data. A file system
// may report a hole as data, never data as a hole. Walking a file is a loop
// that asks again from extent.end, so memory stays constant. The
// descriptor's file offset is left where it was.
bool next_data_extent(int descriptor, std::uint64_t offset, std::uint64_t size, DataExtent& extent);
