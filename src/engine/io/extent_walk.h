// A walk over the data extents of a file, in order, as its file system
// records them (data_extents.h), one question per extent: the holes between
// them are zero bytes that need not be read. A hole too short to be worth
// skipping is taken as data, joining the extents on both sides into one.
#pragma once

#include "engine/io/data_extents.h"

#include <cstdint>

struct ExtentWalk {
    // The file asked, -1 once the rest is taken as data: never to be asked,
    // or its file system could not tell.
    int descriptor = -1;
    std::uint64_t file_offset = 0; // the file offset of walk position 0
    std::uint64_t size = 0;        // the positions walked end here
    // A hole shorter than this between two extents is data (0 or 1: none).
    std::uint64_t smallest_hole = 0;
    std::uint64_t look_from = 0; // where the file is asked next
    // The extent after the one given last, asked already to see whether the
    // hole before it is worth skipping.
    bool ahead = false;
    DataExtent next;
};

// Walks the positions [from, size) of the file open on descriptor (-1: all
// of it is data), position p being the file offset file_offset + p.
void start_extent_walk(ExtentWalk& walk, int descriptor, std::uint64_t file_offset,
                       std::uint64_t from, std::uint64_t size, std::uint64_t smallest_hole);

// The next data extent in walk positions, clipped to size; false when only a
// hole remains. Where the file system cannot tell, the rest is one extent.
bool next_extent(ExtentWalk& walk, DataExtent& extent);
