// How many CPUs this process may run on.
#pragma once

// The CPUs in the process's affinity mask (so that `taskset -c 0` means
// one), at least 1. Falls back to the online CPUs when the mask cannot be
// read.
int usable_cpu_count();
