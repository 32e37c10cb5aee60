// The block engine's output stream written as the input is stored: an input
// stretch copied unchanged that lies in a hole of the input is seeked past
// instead of written as zero bytes, and a hole at the end is given its size.
// Only into a file this run owns and writes from its start, from a regular
// input whose file system says where its holes are; otherwise every byte
// goes through the stream as it comes. The bytes written are always the
// bytes read: a stretch of a hole that no longer reads as zeros (the file
// changed) is written.
#pragma once

#include "engine/io/data_extents.h"
#include "engine/io/owed_hole.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct SparseStream {
    FILE* output = nullptr;
    // The input whose holes are kept, -1 once every byte is written: from
    // the start, or from the first answer the file system could not give.
    int input = -1;
    std::uint64_t input_start = 0; // the file offset of the engine's input offset 0
    std::uint64_t input_size = 0;  // the input's size when the replacement began
    // The input's data extent at or after the last stretch looked up.
    DataExtent extent;
    bool extent_known = false;
    OwedHole hole; // hole bytes not yet seeked past
};

// keep_holes: the output is a regular file this run owns, written from its
// start, and input a regular file that may have holes. The input's size and
// offset are asked for here, once.
void start_sparse_stream(SparseStream& stream, FILE* output, int input, bool keep_holes);

// Each returns false when the stream took fewer bytes than it was given, or a
// seek past a hole failed. A write of zero bytes always succeeds.
// Bytes of the output's own (a replacement).
bool put_new(SparseStream& stream, const std::uint8_t* bytes, std::size_t size);
// The input bytes [offset, offset + size), as read, copied unchanged.
bool put_unchanged(SparseStream& stream, std::int64_t offset, const std::uint8_t* bytes,
                   std::size_t size);
// size zero bytes of a hole of the input: seeked past where holes are kept,
// written otherwise, in writes of piece bytes (at most 512) each, the last
// one shorter, as a loop over blocks makes them.
bool put_hole(SparseStream& stream, std::uint64_t size, std::size_t piece);
// After the last byte: a hole still owed at the end becomes the file's size.
bool finish_sparse_stream(SparseStream& stream);
