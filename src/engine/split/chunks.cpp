#include "engine/split/chunks.h"

#include "engine/io/data_extents.h"
#include "engine/io/mapped_pages.h"

#include <sys/mman.h>

namespace {

// A hole shorter than this is read with the data around it, so that data
// broken by small holes is still handed out in chunks of a useful size
// rather than one per extent.
constexpr std::uint64_t SMALLEST_SKIPPED_HOLE = 64 << 10;

// The next data extent at or after pos, in input positions; false when the
// rest is a hole. Where the file system cannot tell, the rest is data.
bool next_extent(ChunkSource& source, std::uint64_t pos, std::uint64_t& start, std::uint64_t& end) {
    if (pos >= source.size)
        return false;
    DataExtent extent;
    if (source.descriptor < 0 || !next_data_extent(source.descriptor, source.file_offset + pos,
                                                   source.file_offset + source.size, extent)) {
        source.descriptor = -1;
        start = pos;
        end = source.size;
        return true;
    }
    if (extent.start >= source.file_offset + source.size)
        return false;
    start = extent.start - source.file_offset;
    end = extent.end - source.file_offset;
    return true;
}

// Finds the next starts whose matches reach data, from source.next on.
bool next_range(ChunkSource& source) {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    if (source.pending) {
        source.pending = false;
        start = source.pending_start;
        end = source.pending_end;
    } else if (source.last_extent || !next_extent(source, source.next, start, end)) {
        return false;
    }
    // Holes too small to skip are read.
    for (;;) {
        std::uint64_t after_start = 0;
        std::uint64_t after_end = 0;
        if (!next_extent(source, end, after_start, after_end)) {
            source.last_extent = true;
            break;
        }
        if (after_start - end >= SMALLEST_SKIPPED_HOLE) {
            source.pending = true;
            source.pending_start = after_start;
            source.pending_end = after_end;
            break;
        }
        end = after_end;
    }
    // The matches that hold a byte of [start, end) start up to reach bytes
    // before it.
    std::uint64_t from = start > source.reach ? start - source.reach : 0;
    if (from < source.next)
        from = source.next;
    if (from >= source.starts)
        return false;
    source.pending_skip += static_cast<std::size_t>(from) - source.next;
    source.skipped += static_cast<std::size_t>(from) - source.next;
    source.next = static_cast<std::size_t>(from);
    source.range_end = end < source.starts ? static_cast<std::size_t>(end) : source.starts;
    return true;
}

} // namespace

void start_chunks(ChunkSource& source, const std::uint8_t* data, std::size_t size,
                  std::size_t pattern_length, std::size_t chunk_size, int descriptor,
                  std::uint64_t file_offset, bool read_ahead) {
    source = ChunkSource{};
    source.size = size;
    source.starts = size >= pattern_length ? size - pattern_length + 1 : 0;
    source.reach = pattern_length - 1;
    source.chunk_size = chunk_size;
    source.descriptor = descriptor;
    source.file_offset = file_offset;
    if (source.starts == 0 || !next_range(source)) {
        source.skipped = source.starts;
        source.next = source.starts;
        source.done = true;
    }
    if (read_ahead ||
        (source.descriptor >= 0 && (source.next > 0 || source.range_end < source.starts))) {
        source.advised = data;
        advise_mapped_pages(data, 0, size, MADV_RANDOM);
    }
}

bool next_chunk(ChunkSource& source, StartChunk& chunk) {
    if (source.done)
        return false;
    if (source.next >= source.range_end && !next_range(source)) {
        source.skipped += source.starts - source.next;
        source.next = source.starts;
        source.done = true;
        return false;
    }
    chunk.index = source.chunks++;
    chunk.from = source.next;
    // Chunks end on multiples of their size in file offsets: with chunks of
    // a huge page, each one released is a whole one (mapped_pages.h).
    chunk.to =
        aligned_chunk_end(source.file_offset, source.next, source.chunk_size, source.range_end);
    chunk.skipped = source.pending_skip;
    source.pending_skip = 0;
    source.next = chunk.to;
    if (source.advised != nullptr)
        advise_mapped_pages(source.advised, chunk.from, chunk.to + source.reach, MADV_WILLNEED);
    return true;
}
