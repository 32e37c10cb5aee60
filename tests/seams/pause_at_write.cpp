// Test build only: pauses a run at its first write of data, so that a test
// can change the input while it is being replaced, at a point it knows: past
// its open and the start of its read, before its end. While the file
// pause_seam exists in the current directory, the first write of at least
// PAUSE_SIZE bytes (data, never a message) creates the file paused there and
// waits until pause_seam is removed, or for PAUSE_LIMIT at most, so that a
// test that never removes it still ends. Once a pause is over nothing is
// paused again. Linked with --wrap=write; the shipped binary writes as it is.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/types.h>
#include <thread>
#include <unistd.h>

extern "C" ssize_t __real_write(int descriptor, const void* bytes, size_t size);

namespace {
constexpr size_t PAUSE_SIZE = 16 << 10;
constexpr std::chrono::seconds PAUSE_LIMIT{30};

std::atomic<bool> paused_once{false};

void pause_here() {
    if (paused_once.exchange(true) || access("pause_seam", F_OK) != 0) {
        return;
    }
    const int marker = open("paused", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (marker >= 0) {
        close(marker);
    }
    const auto until = std::chrono::steady_clock::now() + PAUSE_LIMIT;
    while (access("pause_seam", F_OK) == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
} // namespace

extern "C" ssize_t __wrap_write(int descriptor, const void* bytes, size_t size) {
    if (descriptor != STDERR_FILENO && size >= PAUSE_SIZE && !paused_once.load()) {
        const int saved = errno;
        pause_here();
        errno = saved;
    }
    return __real_write(descriptor, bytes, size);
}
