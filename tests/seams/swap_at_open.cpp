// Test build only: replaces a name by another file at the instant the
// program creates it, so that a file taken over between two steps of a run
// can be tested exactly. The file swap_seam in the current directory holds
// "before" or "after", a name and a source: when the program opens that name
// with O_CREAT, the source is renamed over it just before the open, or just
// after it. Linked with --wrap=open; the shipped binary opens files as they
// are.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/types.h>

extern "C" int __real_open(const char* path, int flags, ...);

namespace {
struct Swap {
    bool wanted = false;
    bool before = false;
    char name[256] = {};
    char source[256] = {};
};

Swap swap_for(const char* path, int flags) {
    Swap swap;
    if ((flags & O_CREAT) == 0) {
        return swap;
    }
    std::FILE* f = std::fopen("swap_seam", "r");
    if (f == nullptr) {
        return swap;
    }
    char when[16] = {};
    const bool read = std::fscanf(f, "%15s %255s %255s", when, swap.name, swap.source) == 3;
    std::fclose(f);
    swap.wanted = read && std::strcmp(path, swap.name) == 0;
    swap.before = std::strcmp(when, "before") == 0;
    return swap;
}

void take_over(const Swap& swap) {
    if (std::rename(swap.source, swap.name) != 0) {
        std::perror("swap_seam rename");
    }
}
} // namespace

extern "C" int __wrap_open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, unsigned int));
        va_end(args);
    }
    const Swap swap = swap_for(path, flags);
    if (swap.wanted && swap.before) {
        take_over(swap);
    }
    const int fd = __real_open(path, flags, mode);
    if (swap.wanted && !swap.before) {
        take_over(swap);
    }
    return fd;
}
