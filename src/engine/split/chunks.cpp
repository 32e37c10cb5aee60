#include "engine/split/chunks.h"

#include "engine/io/mapped_pages.h"

#include <sys/mman.h>

namespace {

// A hole shorter than this is read with the data around it, so that data
// broken by small holes is still handed out in chunks of a useful size
// rather than one per extent.
constexpr std::uint64_t SMALLEST_SKIPPED_HOLE = 64 << 10;

// Finds the next starts whose matches reach data, from source.next on.
bool next_range(ChunkSource& source) {
    DataExtent extent;
    if (!next_extent(source.extents, extent))
        return false;
    const std::uint64_t start = extent.start;
    const std::uint64_t end = extent.end;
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
    // Holes too small to skip are read with the data around them.
    start_extent_walk(source.extents, descriptor, file_offset, 0, size, SMALLEST_SKIPPED_HOLE);
    source.file_offset = file_offset;
    if (source.starts == 0 || !next_range(source)) {
        source.skipped = source.starts;
        source.next = source.starts;
        source.done = true;
    }
    if (read_ahead ||
        (source.extents.descriptor >= 0 && (source.next > 0 || source.range_end < source.starts))) {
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
