/*
 * Sizes the worker pool from the input's length; the division rounds down, so 11 MiB makes two
 * shares of 4 MiB.
 */
#include "engine/split/workers.h"

#include "common/cpu_count.h"

#include <cstddef>
#include <cstdint>

int scan_thread_count(std::int64_t size) {
    const std::int64_t shares = size / static_cast<std::int64_t>(WORKER_SHARE_SIZE);
    if (shares < 2)
        return 1;
    int threads = usable_cpu_count();
    if (threads > MAX_SCAN_THREADS)
        threads = MAX_SCAN_THREADS;
    return shares < threads ? static_cast<int>(shares) : threads;
}
