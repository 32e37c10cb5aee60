// Raw descriptor I/O for the fast paths: large reads straight from the input's
// descriptor and large gathered writes to the output's, bypassing the streams'
// 16 KiB buffers. Usable only while nothing waits in the stream's own buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Bytes asked for per read. Large enough that the per-call cost vanishes next
// to the scan, small enough that the data is still in the L2 cache when the
// scanner reaches it. On the benchmark machine (512 KiB L2) 64 KiB cost about
// 10 % more per GiB, and 128 KiB to 1 MiB were within the noise of each other.
inline constexpr std::size_t FAST_READ_SIZE = 256 * 1024;

// Room kept before the newly read bytes for the bytes that a scan carries from
// one read to the next: less than a block, or less than a pattern.
inline constexpr std::size_t FAST_KEEP_SIZE = 1024;

// The descriptor behind an output stream, after flushing what the stream
// holds: -1 when there is none or the flush failed.
int raw_output_descriptor(FILE* output);

// The input bytes a fast stream holds: [held_offset, held_offset + held) at
// begin. Before each read the kept bytes are moved to end at base, so that
// every read lands on the same aligned address (the kernels copy faster to an
// aligned destination); fewer than FAST_KEEP_SIZE bytes are ever kept.
struct InputWindow {
    std::uint8_t* base = nullptr;
    std::uint8_t* begin = nullptr;
    std::int64_t held_offset = 0;
    std::size_t held = 0;
};

// buffer: FAST_KEEP_SIZE + FAST_READ_SIZE + FAST_SLACK bytes, which the
// window uses from here on.
void start_window(InputWindow& window, std::uint8_t* buffer);

// Appends one read of up to read_size bytes; returns the bytes read, 0 at the
// end of the input or on an error (*failed is set then).
std::size_t fill_window(InputWindow& window, int descriptor, std::size_t read_size, bool* failed);

// The input offset one past the last byte held.
inline std::int64_t window_end(const InputWindow& window) {
    return window.held_offset + static_cast<std::int64_t>(window.held);
}

// Where the input byte at offset lies in the window.
inline const std::uint8_t* window_at(const InputWindow& window, std::int64_t offset) {
    return window.begin + (offset - window.held_offset);
}

// Drops every byte before offset, which nothing still to come needs.
void slide_window(InputWindow& window, std::int64_t offset);

// True when a read of descriptor may wait for data that has not come yet (a
// pipe, a terminal, a socket): whatever has been processed must then be
// written out before the read. A regular file, or no descriptor, never waits.
bool input_may_wait(int descriptor);

// One read, retried after EINTR. Returns the bytes read, 0 at the end of the
// input or on an error; *failed is set on an error.
std::size_t read_some(int descriptor, std::uint8_t* into, std::size_t size, bool* failed);

// Bytes gathered per write call: the read size, so that a replacement that
// changes little makes about one write per read, and the gathered output
// still fits the L2 cache beside the input.
inline constexpr std::size_t FAST_WRITE_SIZE = 256 * 1024;

// Short pieces are copied as whole fixed-size blocks, whatever their length:
// dense matches cut the output into many short pieces, and a memcpy call per
// piece, with its length-dependent branches, costs more than the search. The
// block sizes follow the pieces: up to 32 bytes (the usual replacement), up
// to 128 (a text line between two line ends, almost always), and 32-byte
// steps up to LONG_PIECE; anything longer is copied exactly.
inline constexpr std::size_t SMALL_PIECE = 32;
inline constexpr std::size_t MEDIUM_PIECE = 128;
inline constexpr std::size_t LONG_PIECE = 512;

// Readable bytes every fast path buffer has past its end, so that a short
// piece near an end may be copied as a whole block.
inline constexpr std::size_t FAST_SLACK = 256;

// Copies a piece of at most LONG_PIECE bytes as whole 32-byte blocks, so that
// the many short pieces of dense matches each cost a fixed-size copy rather
// than a call; up to 31 bytes past the piece are read and written, so both
// sides must have that room.
inline void copy_in_blocks(std::uint8_t* to, const std::uint8_t* bytes, std::size_t size) {
    if (size <= SMALL_PIECE) {
        __builtin_memcpy(to, bytes, 32);
    } else if (size <= MEDIUM_PIECE) {
        __builtin_memcpy(to, bytes, 32);
        __builtin_memcpy(to + 32, bytes + 32, 32);
        __builtin_memcpy(to + 64, bytes + 64, 32);
        __builtin_memcpy(to + 96, bytes + 96, 32);
    } else {
        for (std::size_t at = 0; at < size; at += 32)
            __builtin_memcpy(to + at, bytes + at, 32);
    }
}
