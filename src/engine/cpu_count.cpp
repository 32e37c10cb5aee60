/*
 * Turns an input size into a worker count, asking the kernel for the affinity mask only once the
 * input holds at least two whole shares.
 */
#include "engine/cpu_count.h"

#include "engine/split_scan.h"

#include <sched.h>

int usable_cpu_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    const int count = CPU_COUNT(&set);
    return count > 0 ? count : 1;
}

int scan_thread_count(std::int64_t size) {
    const std::int64_t shares = size / static_cast<std::int64_t>(WORKER_SHARE_SIZE);
    if (shares < 2)
        return 1;
    int threads = usable_cpu_count();
    if (threads > MAX_SCAN_THREADS)
        threads = MAX_SCAN_THREADS;
    // The narrowing cast cannot overflow, since shares is below an int there; 3.5 shares with
    // threads at 8 give 3.
    return shares < threads ? static_cast<int>(shares) : threads;
}
