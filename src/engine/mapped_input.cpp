/*
 * Maps the rest of a regular file shared and read-only, without moving the descriptor's offset.
 * Each successful map_input needs one of the two unmappings, which differ in where they leave that
 * offset.
 */
#include "engine/mapped_input.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

bool map_input(int descriptor, MappedInput& input, std::int64_t minimum_size) {
    struct stat st;
    // A small file costs this one call more than reading it.
    if (fstat(descriptor, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < minimum_size)
        return false;
    const off_t offset = lseek(descriptor, 0, SEEK_CUR);
    // The last test matters when minimum_size is 0: mmap refuses an empty length.
    if (offset < 0 || st.st_size - offset < minimum_size || st.st_size - offset <= 0)
        return false;
    const auto page = static_cast<off_t>(sysconf(_SC_PAGESIZE));
    // mmap takes only page-aligned offsets: with 4096-byte pages, offset 5000 maps from 4096 and
    // data starts 904 bytes in.
    const off_t start = offset / page * page;
    const auto mapping_size = static_cast<std::size_t>(st.st_size - start);
    void* const mapping = mmap(nullptr, mapping_size, PROT_READ, MAP_SHARED, descriptor, start);
    if (mapping == MAP_FAILED)
        return false;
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
