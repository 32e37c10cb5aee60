// Test build only: every file that the program maps is cut to nothing right
// after it was mapped, so that each page of the mapping raises a bus error
// when the scan reaches it. Linked with --wrap=mmap; the shipped binary maps
// files as they are.
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>

extern "C" void* __real_mmap(void* address, size_t length, int protection, int flags,
                             int descriptor, off_t offset);

extern "C" void* __wrap_mmap(void* address, size_t length, int protection, int flags,
                             int descriptor, off_t offset) {
    void* const mapped = __real_mmap(address, length, protection, flags, descriptor, offset);
    if (mapped == MAP_FAILED || descriptor < 0)
        return mapped;
    // The calling thread's own table: a worker may have one of its own.
    char link[64];
    std::snprintf(link, sizeof link, "/proc/thread-self/fd/%d", descriptor);
    char path[4096];
    const ssize_t size = readlink(link, path, sizeof path - 1);
    if (size > 0) {
        path[size] = '\0';
        if (truncate(path, 0) != 0)
            std::perror("truncate");
    }
    return mapped;
}
