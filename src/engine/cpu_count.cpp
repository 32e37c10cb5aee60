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
    if (size < static_cast<std::int64_t>(SPLIT_MINIMUM_SIZE))
        return 1;
    const int cpus = usable_cpu_count();
    return cpus < MAX_SCAN_THREADS ? cpus : MAX_SCAN_THREADS;
}
