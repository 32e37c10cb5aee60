// How many CPUs this process may run on.
#pragma once

// The CPUs in the process's affinity mask (so that `taskset -c 0` and cgroup
// CPU sets count), at least 1. Falls back to the online CPUs when the mask
// cannot be read.
int usable_cpu_count();
