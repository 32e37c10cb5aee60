// The hole bytes an output owes: the output files this run owns keep the
// holes of their input by seeking past them rather than writing zeros, and
// a hole owed at the end becomes the file's size. Both writers of such files
// (stored_output for the fast engines, sparse_stream for the block engine)
// owe their holes here; each seeks in its own way (a descriptor, a stream),
// handed in as seek(bytes): moves the output's offset on by bytes and
// returns the new offset, or -1 when it failed.
#pragma once

#include <cstdint>
#include <sys/types.h>
#include <unistd.h>

struct OwedHole {
    std::int64_t bytes = 0; // not yet seeked past
};

inline void owe_hole(OwedHole& hole, std::uint64_t size) {
    hole.bytes += static_cast<std::int64_t>(size);
}

// Seeks past what is owed, before the next byte is written; false when the
// seek failed.
template <typename Seek> bool settle_owed_hole(OwedHole& hole, Seek seek) {
    if (hole.bytes == 0)
        return true;
    if (seek(hole.bytes) < 0)
        return false;
    hole.bytes = 0;
    return true;
}

// After the last byte: a hole still owed is seeked past and the file on
// descriptor ends there.
template <typename Seek> bool finish_owed_hole(OwedHole& hole, Seek seek, int descriptor) {
    if (hole.bytes == 0)
        return true;
    const off_t end = seek(hole.bytes);
    if (end < 0 || ftruncate(descriptor, end) != 0)
        return false;
    hole.bytes = 0;
    return true;
}
