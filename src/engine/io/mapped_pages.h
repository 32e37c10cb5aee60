// How a file mapping meets the kernel's page cache: where it is placed, how
// its work is cut and which of its pages are given back, so that the large
// folios the page cache holds a file in stay whole in the page tables.
//
// The rule, and why: the kernel keeps a large file's page cache in folios of
// up to HUGE_PAGE bytes (2 MiB on x86-64) and maps one whole, with a single
// middle-level page-table entry, when the mapping's address and the file
// offset agree modulo HUGE_PAGE. Releasing part of one (MADV_DONTNEED of
// 1 MiB chunks) splits that entry under the page-table lock and interrupts
// every CPU that maps the file: a 1 GiB search on all CPUs spent 40 % of its
// time on the lock and 15 % in those interrupts, and with whole huge pages
// it took half the time (docs/performance.md, "Tuning constants"). So a
// mapping is placed where its addresses agree with the file's offsets modulo
// HUGE_PAGE (reserve_aligned), the chunks workers take end on multiples of
// their size in file offsets (aligned_chunk_end, with chunk sizes that divide
// HUGE_PAGE or are multiples of it), and a release takes only the whole huge
// pages of a stretch: a part of one at either end is left to the unmap.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t HUGE_PAGE = 2 << 20;

// Reserves size bytes of address space that read as zero bytes (anonymous,
// read-only: a read maps the kernel's zero page and allocates nothing), at an
// address that agrees with file_offset modulo HUGE_PAGE; a file is then
// mapped over it with MAP_FIXED. Null when the system refuses. Unmapped with
// munmap(address, size) like any mapping.
void* reserve_aligned(std::size_t size, std::uint64_t file_offset);

// The end of the chunk that starts at from (an offset from a mapping's first
// byte, which lies at file_offset in the file): the first multiple of
// chunk_size in file offsets after from, but at most limit.
inline std::size_t aligned_chunk_end(std::uint64_t file_offset, std::size_t from,
                                     std::size_t chunk_size, std::size_t limit) {
    const std::uint64_t at = file_offset + from;
    const std::uint64_t edge = (at / chunk_size + 1) * chunk_size - file_offset;
    return edge < limit ? static_cast<std::size_t>(edge) : limit;
}

// Gives advice (MADV_RANDOM, MADV_WILLNEED) on every page that holds a byte
// of [data + from, data + to).
void advise_mapped_pages(const std::uint8_t* data, std::size_t from, std::size_t to, int advice);

// The addresses release_mapped_pages gives back for [data + from, data +
// to): the whole huge pages in it, an empty range (begin == end) when there
// are none.
struct AddressRange {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
};
AddressRange released_range(const std::uint8_t* data, std::size_t from, std::size_t to);

// Drops the page-table entries of the whole huge pages of [data + from,
// data + to), a stretch of a file mapping that has been read: the unmapping
// at the end then has nothing left to tear down on one thread
// (docs/performance.md, "Tuning constants"). The bytes stay readable: a
// later read of them maps them again from the page cache. Only for file
// mappings: anonymous memory would lose its contents.
void release_mapped_pages(const std::uint8_t* data, std::size_t from, std::size_t to);
