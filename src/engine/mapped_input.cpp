#include "engine/mapped_input.h"

#include "engine/mapped_pages.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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
    input.mapping = mapping;
    input.mapping_size = mapping_size;
    input.data = static_cast<const std::uint8_t*>(mapping) + (offset - start);
    input.size = static_cast<std::size_t>(st.st_size - offset);
    input.offset = offset;
    return true;
}

void unmap_input(MappedInput& input, int descriptor) {
    munmap(input.mapping, input.mapping_size);
    // Reading through the mapping does not move the offset; input is cleared only after this use.
    lseek(descriptor, input.offset + static_cast<off_t>(input.size), SEEK_SET);
    input = MappedInput{};
}

void unmap_unread(MappedInput& input) {
    munmap(input.mapping, input.mapping_size);
    input = MappedInput{};
}
