#include "common/cpu_count.h"

#include <cstddef>
#include <sched.h>
#include <unistd.h>

int usable_cpu_count() {
    // A fixed cpu_set_t holds 1024 CPUs; larger machines need a larger mask,
    // which sched_getaffinity reports with EINVAL.
    for (int cpus = 1024; cpus <= (1 << 16); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) {
            break;
        }
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        const int got = sched_getaffinity(0, size, set);
        const int count = got == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (got == 0) {
            return count > 0 ? count : 1;
        }
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
}
