// Test build only: a close made by any thread but the main one waits until
// the main thread has met a limit that those closes would have lifted (an
// open refused for want of descriptors, a write refused for want of space),
// or two seconds at most, so that a one-CPU in-place run whose old files are
// still being closed when the next file needs what they hold can be tested
// exactly. Linked with --wrap=close, --wrap=open and --wrap=write; the
// shipped binary closes, opens and writes as it is asked.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <fcntl.h>
#include <sys/types.h>
#include <thread>
#include <unistd.h>

extern "C" int __real_close(int descriptor);
extern "C" int __real_open(const char* path, int flags, ...);
extern "C" ssize_t __real_write(int descriptor, const void* bytes, size_t size);

namespace {

std::atomic<bool> released{false};

bool on_main_thread() {
    return gettid() == getpid();
}

void release_if_limited(int error) {
    if (on_main_thread() && (error == EMFILE || error == ENFILE || error == ENOSPC)) {
        released.store(true);
    }
}

} // namespace

extern "C" int __wrap_close(int descriptor) {
    if (!on_main_thread()) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!released.load() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return __real_close(descriptor);
}

// A failed call of the main thread's may be the limit the closes hold.
template <class Result> Result noting_limits(Result result) {
    if (result < 0) {
        const int error = errno;
        release_if_limited(error);
        errno = error;
    }
    return result;
}

extern "C" int __wrap_open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    return noting_limits(__real_open(path, flags, mode));
}

extern "C" ssize_t __wrap_write(int descriptor, const void* bytes, size_t size) {
    return noting_limits(__real_write(descriptor, bytes, size));
}
