// How many CPUs this process may run on, and how many workers one large
// input is split across.
#pragma once

#include <cstdint>

// The CPUs in the process's affinity mask (so that `taskset -c 0` and cgroup
// CPU sets count), at least 1. Falls back to the online CPUs when the mask
// cannot be read.
int usable_cpu_count();

// Workers for one input of size bytes held in memory: one per
// WORKER_SHARE_SIZE bytes, but no more than the usable CPUs and no more
// than MAX_SCAN_THREADS; 1 for a small input or a single CPU.
int scan_thread_count(std::int64_t size);
