#include "engine/mapped_pages.h"

#include <sys/mman.h>
#include <unistd.h>

namespace {

// madvise on the pages of [data + from, data + to): those it fills wholly
// when whole (a page it shares with bytes around it keeps them), else every
// page that holds one of its bytes.
void advise_pages(const std::uint8_t* data, std::size_t from, std::size_t to, int advice,
                  bool whole) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto first = reinterpret_cast<std::uintptr_t>(data + from);
    const auto last = reinterpret_cast<std::uintptr_t>(data + to);
    const std::uintptr_t begin = (whole ? first + page - 1 : first) / page * page;
    const std::uintptr_t end = (whole ? last : last + page - 1) / page * page;
    if (begin < end)
        madvise(reinterpret_cast<void*>(begin), end - begin, advice);
}

} // namespace

void advise_mapped_pages(const std::uint8_t* data, std::size_t from, std::size_t to, int advice) {
    advise_pages(data, from, to, advice, false);
}

void release_mapped_pages(const std::uint8_t* data, std::size_t from, std::size_t to) {
    advise_pages(data, from, to, MADV_DONTNEED, true);
}
