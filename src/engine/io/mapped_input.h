// A regular input file mapped whole, so that a scan reads it where it lies in
// the page cache instead of copying it out read by read.
#pragma once

#include "common/constants.h"

#include <cstddef>
#include <cstdint>

struct MappedInput {
    const std::uint8_t* data = nullptr; // the input from the descriptor's offset on
    std::size_t size = 0;
    void* mapping = nullptr; // page-aligned start of the mapping
    std::size_t mapping_size = 0;
    std::int64_t offset = 0; // the descriptor's offset when it was mapped
    // The whole pages of the file's holes read as anonymous zeros, not from
    // the file, and the kernel reads no page around one that faults: each
    // reader asks for the data it is about to read (MADV_WILLNEED).
    bool holes_zeroed = false;
};

// Maps what remains of the file open on descriptor, from its current offset
// to the size it has now, when that is a regular file of at least
// minimum_size bytes left and the file system can map it. Returns false
// when it is to be read instead (and changes nothing then): also where the
// file has more holes than a mapping covers. The holes the file system
// tells of read as zeros without a read of the file (holes_zeroed).
bool map_input(int descriptor, MappedInput& input, std::int64_t minimum_size = MAP_MINIMUM_SIZE);

// Unmaps it and leaves the descriptor's offset past the mapped bytes, where
// reading them would have left it.
void unmap_input(MappedInput& input, int descriptor);

// Unmaps it unread: the descriptor's offset stays where it was, for the
// input to be read instead.
void unmap_unread(MappedInput& input);
