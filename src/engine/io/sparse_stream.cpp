/*
 * Writes output through a stream while turning the input's holes into seeks. Callers start it, put
 * pieces in output order and finish it once. Copied pieces are split along the input's data
 * extents; hole bytes are only added up, and the next real byte written first seeks past the sum.
 */
#include "engine/io/sparse_stream.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

bool put_plain(FILE* output, const std::uint8_t* bytes, std::size_t size) {
    return size == 0 || std::fwrite(bytes, 1, size, output) == size;
}

// Moves the stream's offset on by bytes, after writing out what its buffer
// holds: the seek of its owed holes.
off_t seek_on(FILE* output, std::int64_t bytes) {
    return fseeko(output, static_cast<off_t>(bytes), SEEK_CUR) == 0 ? ftello(output) : -1;
}

bool settle_hole(SparseStream& stream) {
    return settle_owed_hole(stream.hole,
                            [&](std::int64_t bytes) { return seek_on(stream.output, bytes); });
}

bool all_zero(const std::uint8_t* bytes, std::size_t size) {
    std::uint8_t any = 0;
    for (std::size_t i = 0; i < size; ++i)
        any |= bytes[i];
    return any == 0;
}

} // namespace

void start_sparse_stream(SparseStream& stream, FILE* output, int input, bool keep_holes) {
    stream = SparseStream{};
    stream.output = output;
    if (!keep_holes)
        return;
    struct stat st;
    // The offsets later given to put_unchanged count from this position, so the stream must be
    // started before any of the input is read.
    const off_t start = lseek(input, 0, SEEK_CUR);
    if (start < 0 || fstat(input, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    stream.input = input;
    stream.input_start = static_cast<std::uint64_t>(start);
    stream.input_size = static_cast<std::uint64_t>(st.st_size);
}

bool put_new(SparseStream& stream, const std::uint8_t* bytes, std::size_t size) {
    // An empty piece leaves the owed hole unsettled, so that a hole continuing after it is still
    // passed in one seek.
    if (size == 0)
        return true;
    return settle_hole(stream) && put_plain(stream.output, bytes, size);
}

bool put_unchanged(SparseStream& stream, std::int64_t offset, const std::uint8_t* bytes,
                   std::size_t size) {
    while (size > 0) {
        const std::uint64_t at = stream.input_start + static_cast<std::uint64_t>(offset);
        // The last extent is kept and the file system asked again only once at reaches its end, so
        // many short pieces inside one extent cost one question.
        if (stream.input >= 0 && at < stream.input_size &&
            (!stream.extent_known || at >= stream.extent.end)) {
            stream.extent_known =
                next_data_extent(stream.input, at, stream.input_size, stream.extent);
            if (!stream.extent_known)
                stream.input = -1; // the file system cannot tell (or the file shrank)
        }
        if (stream.input < 0 || at >= stream.input_size)
            return put_new(stream, bytes, size);
        // Here at < extent.end: at lies in the data or in the hole before it.
        const bool in_hole = at < stream.extent.start;
        const std::uint64_t edge = in_hole ? stream.extent.start : stream.extent.end;
        // With data at [4096, 8192), 6000 bytes from position 0 split into 4096 hole bytes and
        // 1904 data bytes.
        const std::size_t piece = edge - at < size ? static_cast<std::size_t>(edge - at) : size;
        // The bytes themselves are checked too: if the file changed after it was read, nonzero
        // bytes are written rather than lost to a seek.
        if (in_hole && all_zero(bytes, piece)) {
            owe_hole(stream.hole, piece);
        } else if (!put_new(stream, bytes, piece)) {
            return false;
        }
        offset += static_cast<std::int64_t>(piece);
        bytes += piece;
        size -= piece;
    }
    return true;
}

bool put_hole(SparseStream& stream, std::uint64_t size, std::size_t piece) {
    if (stream.input >= 0) {
        // Once put_unchanged has given up on extents, input is negative and holes are written out
        // as zeros instead.
        owe_hole(stream.hole, size);
        return true;
    }
    static const std::uint8_t zeros[512] = {};
    for (; size > 0;) {
        // piece must be from 1 to 512: 0 would never end the loop, and more would read past zeros.
        const std::size_t part = size < piece ? static_cast<std::size_t>(size) : piece;
        if (!put_new(stream, zeros, part))
            return false;
        size -= part;
    }
    return true;
}

// The seek writes out the stream's buffer before the file is cut at the offset reached. With
// nothing owed, the stream is left untouched and may still hold buffered bytes.
bool finish_sparse_stream(SparseStream& stream) {
    return finish_owed_hole(
        stream.hole, [&](std::int64_t bytes) { return seek_on(stream.output, bytes); },
        fileno(stream.output));
}
