// Test build only: allocations on threads other than the main one fail, so
// that memory only a run with workers lacks can be tested exactly, whatever
// the machine. BREPL_FAIL_THREAD_ALLOCATION=k: the k'th such allocation and
// every later one fail; =k once: only the k'th (unset or 0: none). Replaces
// operator new and, linked with --wrap=posix_memalign, the aligned buffers;
// the shipped binary allocates as it is.
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::atomic<long> thread_allocations{0};

struct Failing {
    long first = 0;
    bool once = false;
};

Failing failing() {
    static const Failing chosen = [] {
        Failing f;
        const char* text = std::getenv("BREPL_FAIL_THREAD_ALLOCATION");
        if (text != nullptr) {
            char* end = nullptr;
            f.first = std::strtol(text, &end, 10);
            f.once = std::strcmp(end, " once") == 0;
        }
        return f;
    }();
    return chosen;
}

bool fails_here() {
    if (syscall(SYS_gettid) == getpid())
        return false;
    const Failing f = failing();
    if (f.first <= 0)
        return false;
    const long nth = thread_allocations.fetch_add(1) + 1;
    return f.once ? nth == f.first : nth >= f.first;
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
