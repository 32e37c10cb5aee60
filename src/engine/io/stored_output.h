// The output of a replacement whose input lies in memory (a mapped file, or
// a read window one stretch at a time), written as the file system stores
// files: unchanged stretches copied
// by the kernel (copy_file_range, which clones where the file system can),
// holes of the input left as holes, and the rest written from memory. Into a
// pipe, a terminal or a file this run does not own, the same bytes are
// written plainly.
#pragma once

#include "engine/io/owed_hole.h"

#include <cstddef>
#include <cstdint>

struct StoredOutput {
    int descriptor = -1;
    // The input file the mapping shows, for the kernel's copy: -1 copies from
    // the mapping instead. input_offset is the file offset of data[0].
    int input = -1;
    std::int64_t input_offset = 0;
    const std::uint8_t* data = nullptr; // the mapped input
    std::size_t size = 0;
    // data is this program's own memory (a read buffer), not a mapping: a
    // copy without the kernel is written from where it lies, with no bus
    // error to guard against.
    bool data_in_memory = false;
    // A regular file written from its start that this run owns: a hole may
    // be left by seeking past it, and the final size is set at the end.
    bool owned_output = false;
    // The file systems refused the kernel's copy once: every later copy goes
    // through memory.
    bool copy_refused = false;
    OwedHole hole; // hole bytes not yet seeked past
    // Unchanged input bytes not yet copied: consecutive copies (a stretch
    // across chunk edges) go in one call.
    std::size_t copy_from = 0;
    std::size_t copy_size = 0;
    std::uint64_t position = 0; // output bytes written, holes seeked past included
    // Room for a copy through memory: STORED_BOUNCE_SIZE bytes.
    std::uint8_t* bounce = nullptr;
    bool failed = false;      // a write, seek or size change failed
    bool read_failed = false; // the input was cut short while it was copied
};

inline constexpr std::size_t STORED_BOUNCE_SIZE = 256 * 1024;

// Each returns false once anything has failed (failed or read_failed).
bool write_literal(StoredOutput& output, const std::uint8_t* bytes, std::size_t size);
// The input bytes [from, from + size) of the mapping, unchanged.
bool copy_unchanged(StoredOutput& output, std::size_t from, std::size_t size);
// size bytes of a hole of the input: zero bytes.
bool skip_hole(StoredOutput& output, std::size_t size);
// Writes the copies owed so far, before the memory they come from is reused.
bool settle_copies(StoredOutput& output);
// Ends the output: a hole at its end is given its size.
bool finish_stored_output(StoredOutput& output);
