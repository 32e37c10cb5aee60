// Test build only: holds a large input part-way through, so that what a run
// shows while one of its files is being worked on can be checked without
// racing the program. While the file hold_seam exists in the current
// directory, a read of a regular file of at least HELD_SIZE bytes from past
// its start, and the release of pages already scanned from a mapping
// (madvise with MADV_DONTNEED), wait until hold_seam is removed, or for
// HOLD_LIMIT at most, so that a test that never sees what it waits for
// still ends. Once a hold is over nothing is held again. Linked with --wrap=read and
// --wrap=madvise; the shipped binary reads as it is.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <thread>
#include <unistd.h>

extern "C" ssize_t __real_read(int descriptor, void* into, size_t size);
extern "C" int __real_madvise(void* address, size_t length, int advice);

namespace {
constexpr off_t HELD_SIZE = 1 << 20;
constexpr std::chrono::seconds HOLD_LIMIT{30};

std::atomic<bool> held_once{false};

void hold() {
    if (held_once.load()) {
        return;
    }
    const auto until = std::chrono::steady_clock::now() + HOLD_LIMIT;
    while (access("hold_seam", F_OK) == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    held_once.store(true);
}

bool large_and_under_way(int descriptor) {
    struct stat st;
    if (fstat(descriptor, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < HELD_SIZE) {
        return false;
    }
    const off_t at = lseek(descriptor, 0, SEEK_CUR);
    return at > 0;
}
} // namespace

extern "C" ssize_t __wrap_read(int descriptor, void* into, size_t size) {
    const int saved = errno;
    if (large_and_under_way(descriptor)) {
        hold();
    }
    errno = saved;
    return __real_read(descriptor, into, size);
}

extern "C" int __wrap_madvise(void* address, size_t length, int advice) {
    if (advice == MADV_DONTNEED) {
        const int saved = errno;
        hold();
        errno = saved;
    }
    return __real_madvise(address, length, advice);
}
