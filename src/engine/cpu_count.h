// How many workers one large input is split across.
#pragma once

#include <cstdint>

// The CPUs this process may run on (its affinity mask, so that taskset and
// cgroup CPU sets count), at least 1.
int usable_cpu_count();

// Workers for one input of size bytes held in memory: 1 below
// SPLIT_MINIMUM_SIZE, otherwise the usable CPUs, but no more than
// MAX_SCAN_THREADS.
int scan_thread_count(std::int64_t size);
