/*
 * Places file mappings and hands their pages to the kernel in units it can use. A caller reserves
 * an address range, maps the file over it, advises on stretches about to be read and releases
 * those already read. Advice is rounded outward to small pages, a release inward to huge pages; no
 * state is kept between calls.
 */
#include "engine/io/mapped_pages.h"

#include <sys/mman.h>
#include <unistd.h>

void* reserve_aligned(std::size_t size, std::uint64_t file_offset) {
    // HUGE_PAGE more than asked, so that an address of the right residue
    // lies inside; the slack on either side is given back.
    const std::size_t reserved = size + HUGE_PAGE;
    void* const mapping =
        mmap(nullptr, reserved, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED)
        return nullptr;
    const auto first = reinterpret_cast<std::uintptr_t>(mapping);
    const std::uintptr_t wanted = static_cast<std::uintptr_t>(file_offset % HUGE_PAGE);
    // The step is below HUGE_PAGE, and 0 when the residues already agree. With a residue of
    // 0x1ff000 and 0x1000 wanted, it is 0x2000.
    const std::uintptr_t start = first + (wanted - first % HUGE_PAGE + HUGE_PAGE) % HUGE_PAGE;
    if (start > first)
        munmap(mapping, start - first);
    if (first + reserved > start + size)
        munmap(reinterpret_cast<void*>(start + size), first + reserved - (start + size));
    return reinterpret_cast<void*>(start);
}

void advise_mapped_pages(const std::uint8_t* data, std::size_t from, std::size_t to, int advice) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    // With 4096-byte pages, addresses 5000 to 9000 become 4096 to 12288.
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(data + from) / page * page;
    const std::uintptr_t end =
        (reinterpret_cast<std::uintptr_t>(data + to) + page - 1) / page * page;
    if (begin < end)
        madvise(reinterpret_cast<void*>(begin), end - begin, advice);
}

AddressRange released_range(const std::uint8_t* data, std::size_t from, std::size_t to) {
    const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(data + from);
    const std::uintptr_t last = reinterpret_cast<std::uintptr_t>(data + to);
    // Addresses from 1 MiB to 5 MiB give 2 to 4 MiB; from 1 to 3 MiB both ends meet at 2 MiB, so
    // nothing is released.
    const std::uintptr_t begin = (first + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    const std::uintptr_t end = last / HUGE_PAGE * HUGE_PAGE;
    return begin < end ? AddressRange{begin, end} : AddressRange{};
}

void release_mapped_pages(const std::uint8_t* data, std::size_t from, std::size_t to) {
    const AddressRange range = released_range(data, from, to);
    if (range.begin < range.end)
        madvise(reinterpret_cast<void*>(range.begin), range.end - range.begin, MADV_DONTNEED);
}
