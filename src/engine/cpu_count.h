// How many workers one large input is split across.
#pragma once

#include <cstdint>

// The CPUs this process may run on (its affinity mask, so that taskset and
// cgroup CPU sets count), at least 1.
int usable_cpu_count();

// Workers for one input of size bytes held in memory: one per
// WORKER_SHARE_SIZE bytes, but no more than the usable CPUs and no more
// than MAX_SCAN_THREADS; 1 for a small input or a single CPU.
int scan_thread_count(std::int64_t size);
