#include "engine/io/mapped_input.h"

#include "engine/io/extent_walk.h"
#include "engine/io/mapped_pages.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Holes given anonymous zeros at most, per file: each one costs two mappings
// of the process's limited number (65530 by default, shared by every file
// mapped at once). A file with more is not mapped: its holes would be read
// through the mapping (filling the page cache with zeros, and on tmpfs
// giving each a page), so it is read by an engine that skips them.
constexpr int MAX_ZEROED_HOLES = 4096;

// Covers the whole pages of each hole of the mapped file with anonymous
// zeros, so that no read of the mapping reads a hole from the file: the page
// cache gains no pages of zeros (the kernel's read-around at a fault reads
// file pages around it, holes included), and tmpfs allocates none. The
// pages that hold data stay the file's. Returns false where the holes could
// not all be covered (more than MAX_ZEROED_HOLES, or a cover failed).
bool zero_holes(int descriptor, std::uint8_t* mapping, std::uint64_t start, std::uint64_t end,
                std::uint64_t page, MappedInput& input) {
    ExtentWalk extents;
    start_extent_walk(extents, descriptor, 0, start, end, 0);
    std::uint64_t at = start; // the end of the data before the hole
    int zeroed = 0;
    for (bool more = true; more;) {
        // Where the file system cannot tell, the rest is one extent of data.
        DataExtent extent;
        more = next_extent(extents, extent);
        // Only a hole's whole pages; the page past a file's end reads zeros.
        const std::uint64_t hole_from = (at + page - 1) / page * page;
        const std::uint64_t hole_to =
            more ? extent.start / page * page : (end + page - 1) / page * page;
        if (hole_from < hole_to) {
            if (zeroed == MAX_ZEROED_HOLES)
                return false;
            void* const zeros =
                mmap(mapping + (hole_from - start), hole_to - hole_from, PROT_READ,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
            // A mapping over another that fails may leave the range unmapped:
            // the file is read instead.
            if (zeros == MAP_FAILED)
                return false;
            ++zeroed;
            input.holes_zeroed = true;
        }
        at = extent.end;
    }
    return true;
}

} // namespace

bool map_input(int descriptor, MappedInput& input, std::int64_t minimum_size) {
    struct stat st;
    // A small file costs this one call more than reading it.
    if (fstat(descriptor, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < minimum_size)
        return false;
    const off_t offset = lseek(descriptor, 0, SEEK_CUR);
    if (offset < 0 || st.st_size - offset < minimum_size || st.st_size - offset <= 0)
        return false;
    const auto page = static_cast<off_t>(sysconf(_SC_PAGESIZE));
    const off_t start = offset / page * page;
    const auto mapping_size = static_cast<std::size_t>(st.st_size - start);
    // Placed where its addresses agree with the file's offsets modulo a
    // huge page, so that the page cache's large folios are mapped whole
    // (mapped_pages.h).
    void* const reserved = reserve_aligned(mapping_size, static_cast<std::uint64_t>(start));
    void* const mapping =
        mmap(reserved, mapping_size, PROT_READ, MAP_SHARED | (reserved != nullptr ? MAP_FIXED : 0),
             descriptor, start);
    if (mapping == MAP_FAILED) {
        if (reserved != nullptr)
            munmap(reserved, mapping_size);
        return false;
    }
    input = MappedInput{};
    // A file given fewer blocks than its size needs may have holes.
    if (static_cast<std::int64_t>(st.st_blocks) * 512 < static_cast<std::int64_t>(st.st_size)) {
        if (!zero_holes(descriptor, static_cast<std::uint8_t*>(mapping),
                        static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(st.st_size),
                        static_cast<std::uint64_t>(page), input)) {
            munmap(mapping, mapping_size);
            input = MappedInput{};
            return false;
        }
        // A fault then reads its own page only, not megabytes around it
        // that may be a hole's: whoever reads the data asks for it ahead
        // (MADV_WILLNEED), a stretch at a time.
        if (input.holes_zeroed)
            madvise(mapping, mapping_size, MADV_RANDOM);
    }
    // A fault in a file not yet in the page cache then reads a whole huge
    // page's worth into one large folio, where it would read small pages:
    // a cold 1 GiB search took 217 to 292 ms so against 381 to 481, and every
    // later search of the file 15 ms against 86 to 96, its small pages
    // never mapped whole (docs/performance.md, "One large file"). Not where
    // holes are covered: the read around a fault would read them.
    if (!input.holes_zeroed)
        madvise(mapping, mapping_size, MADV_HUGEPAGE);
    input.mapping = mapping;
    input.mapping_size = mapping_size;
    input.data = static_cast<const std::uint8_t*>(mapping) + (offset - start);
    input.size = static_cast<std::size_t>(st.st_size - offset);
    input.offset = offset;
    return true;
}

void unmap_input(MappedInput& input, int descriptor) {
    munmap(input.mapping, input.mapping_size);
    lseek(descriptor, input.offset + static_cast<off_t>(input.size), SEEK_SET);
    input = MappedInput{};
}

void unmap_unread(MappedInput& input) {
    munmap(input.mapping, input.mapping_size);
    input = MappedInput{};
}
