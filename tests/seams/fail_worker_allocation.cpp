// Test build only: from the k'th allocation on a thread other than the main
// one on, every such allocation fails (k from BREPL_FAIL_THREAD_ALLOCATION;
// unset or 0: none fails), so that memory only a run with workers lacks can
// be tested exactly, whatever the machine. Replaces operator new and, linked
// with --wrap=posix_memalign, the aligned buffers; the shipped binary
// allocates as it is.
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::atomic<long> thread_allocations{0};

long first_failing() {
    static const long first = [] {
        const char* text = std::getenv("BREPL_FAIL_THREAD_ALLOCATION");
        return text == nullptr ? 0L : std::strtol(text, nullptr, 10);
    }();
    return first;
}

bool fails_here() {
    if (syscall(SYS_gettid) == getpid())
        return false;
    const long first = first_failing();
    return first > 0 && thread_allocations.fetch_add(1) + 1 >= first;
}

} // namespace

extern "C" int __real_posix_memalign(void** memory, std::size_t alignment, std::size_t size);

extern "C" int __wrap_posix_memalign(void** memory, std::size_t alignment, std::size_t size) {
    if (fails_here())
        return ENOMEM;
    return __real_posix_memalign(memory, alignment, size);
}

void* operator new(std::size_t size) {
    for (;;) {
        void* memory = fails_here() ? nullptr : std::malloc(size == 0 ? 1 : size);
        if (memory != nullptr)
            return memory;
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr)
            throw std::bad_alloc();
        handler();
    }
}

void operator delete(void* memory) noexcept {
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
