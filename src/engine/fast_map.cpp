#include "engine/fast_map.h"

#include <csetjmp>
#include <csignal>
#include <sys/mman.h>

namespace {

// Where a bus error on a mapped window goes. Program-wide because the signal
// handler needs it; armed only while a kernel reads a mapped window.
struct MappedReadGuard {
    sigjmp_buf escape;
    volatile sig_atomic_t armed = 0;
    struct sigaction previous = {}; // what a bus error did before
};
MappedReadGuard mapped_read_guard;

// A bus error while the guard is armed comes from a page of the window that
// the file no longer has: the kernel's loads are pure computation, so
// jumping out of them is safe (siglongjmp is async-signal-safe). Any other
// bus error is a real fault: it goes where it went before (only
// async-signal-safe calls: siglongjmp, sigaction, raise).
void on_bus_error(int signal_number) {
    if (mapped_read_guard.armed != 0) {
        mapped_read_guard.armed = 0;
        siglongjmp(mapped_read_guard.escape, 1);
    }
    sigaction(signal_number, &mapped_read_guard.previous, nullptr);
    raise(signal_number);
}

// Tries the filter bytes when it is time (as tune_filter_once), then counts
// one mapped window ending at input offset window_end. Returns false, with
// fast, *tuned and *count unchanged, when a bus error cut the window short:
// the work is done on copies made after sigsetjmp, which the jump drops.
bool count_window(FastPattern& fast, const FastKernel& kernel, bool* tuned, std::int64_t window_end,
                  const std::uint8_t* data, std::size_t length, std::int64_t* count) {
    if (sigsetjmp(mapped_read_guard.escape, 1) != 0)
        return false;
    FastPattern tried = fast;
    bool tried_filter = *tuned;
    mapped_read_guard.armed = 1;
    tune_filter_once(tried, kernel, &tried_filter, window_end, data, length);
    const std::int64_t found = kernel.count(tried, data, length);
    mapped_read_guard.armed = 0;
    fast = tried;
    *tuned = tried_filter;
    *count = found;
    return true;
}

} // namespace

MappedCount count_mapped(FastPattern& fast, const FastKernel& kernel, bool* tuned, int descriptor,
                         std::int64_t size, std::size_t window_size) {
    MappedCount result;
    const std::int64_t pattern_length = fast.length;
    struct sigaction catch_bus = {};
    catch_bus.sa_handler = on_bus_error;
    sigemptyset(&catch_bus.sa_mask);
    if (sigaction(SIGBUS, &catch_bus, &mapped_read_guard.previous) != 0)
        return result;
    // Mapped data comes from memory, not from the cache.
    add_third_filter_byte(fast);

    const auto window = static_cast<std::int64_t>(window_size);
    for (std::int64_t offset = 0; offset + pattern_length <= size; offset += window) {
        // The window's starts, and the pattern_length - 1 bytes after them
        // that an occurrence at its last start needs.
        const std::int64_t wanted = window + pattern_length - 1;
        const auto length =
            static_cast<std::size_t>(wanted < size - offset ? wanted : size - offset);
        void* const mapped = mmap(nullptr, length, PROT_READ, MAP_SHARED, descriptor, offset);
        if (mapped == MAP_FAILED)
            break;
        const auto* const data = static_cast<const std::uint8_t*>(mapped);
        std::int64_t found = 0;
        const bool whole = count_window(
            fast, kernel, tuned, offset + static_cast<std::int64_t>(length), data, length, &found);
        munmap(mapped, length);
        if (!whole)
            break;
        result.count += found;
        // Every start of this window, or all that the size leaves room for.
        const std::int64_t last = size - pattern_length + 1;
        result.resume = offset + window < last ? offset + window : last;
    }
    sigaction(SIGBUS, &mapped_read_guard.previous, nullptr);
    fast.rare_third = -1; // whatever is left is read
    return result;
}
