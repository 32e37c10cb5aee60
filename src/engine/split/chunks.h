// The match starts of an input held whole in memory, cut into the chunks
// that workers take in turn. For a file with holes, only the starts whose
// match could hold a data byte are handed out: a hole reads as zero bytes,
// so a pattern with any other byte cannot match wholly inside one.
#pragma once

#include "engine/io/extent_walk.h"

#include <cstddef>
#include <cstdint>

// The matches that start in [from, to), found in the bytes [from, to +
// pattern length - 1). skipped: the starts passed over (inside holes)
// between the chunk handed out before it and from.
struct StartChunk {
    std::size_t index = 0; // chunks are handed out in order, from 0
    std::size_t from = 0;
    std::size_t to = 0;
    std::size_t skipped = 0;
};

// Where the chunks come from. Not safe to share between threads: the
// workers take chunks under their own lock.
struct ChunkSource {
    std::size_t size = 0;       // input bytes
    std::size_t starts = 0;     // size - pattern length + 1, or 0
    std::size_t reach = 0;      // pattern length - 1: bytes a match holds past its start
    std::size_t chunk_size = 0; // starts per chunk at most
    // The data of the file the input is mapped from (its descriptor -1 when
    // every byte is to be scanned: memory, or no extents to be had).
    ExtentWalk extents;
    std::uint64_t file_offset = 0; // the file offset of the input's first byte
    // The mapping of a file with holes: read only chunk by chunk, as each
    // is handed out (see start_chunks); null otherwise.
    const std::uint8_t* advised = nullptr;

    std::size_t next = 0;         // first start neither handed out nor skipped
    std::size_t range_end = 0;    // end of the starts being cut into chunks
    std::size_t chunks = 0;       // handed out so far
    std::size_t skipped = 0;      // starts passed over so far
    std::size_t pending_skip = 0; // skipped before the next chunk
    bool done = false;
};

// The chunks of the input [data, data + size) searched for a pattern of
// pattern_length bytes. descriptor: the file data is mapped from, from
// file_offset on, when its holes may be skipped; -1 otherwise. Chunks end on
// multiples of chunk_size in file offsets, but where data ends. Leaves
// source.next at the first start to be scanned (where a sample of the data
// can be taken).
// When there are holes to skip, the kernel is told not to read around the
// pages a scan touches (it would read megabytes of a hole's zeros around
// each edge of an extent) and to read each chunk as it is handed out.
// read_ahead: the mapping is read so already, every chunk is asked for.
void start_chunks(ChunkSource& source, const std::uint8_t* data, std::size_t size,
                  std::size_t pattern_length, std::size_t chunk_size, int descriptor = -1,
                  std::uint64_t file_offset = 0, bool read_ahead = false);

// The next chunk, or false when every start has been handed out or skipped
// (source.skipped then counts all the starts skipped).
bool next_chunk(ChunkSource& source, StartChunk& chunk);
