// Test build only: the kernel's copy taken and made hard. Every output's
// file system is said to be one where the kernel's copy pays, so that long
// unchanged stretches are copied by copy_file_range on any machine; each
// call copies at most COPY_PIECE bytes, as a kernel may; the first call
// leaves the file copied_by_kernel in the current directory, for the test
// to know the copy was taken. While the file cut_at_copy exists there, the
// first call first cuts its input: to the size written in that file, or,
// when it is empty, at the page where the copy starts, so that the copy
// finds nothing and the copy through the mapping meets the cut. Linked
// with --wrap=fstatfs and --wrap=copy_file_range; the shipped binary asks
// the file system and copies as it is.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/types.h>
#include <sys/vfs.h>
#include <unistd.h>

extern "C" int __real_fstatfs(int descriptor, struct statfs* into);
extern "C" ssize_t __real_copy_file_range(int input, off64_t* input_offset, int output,
                                          off64_t* output_offset, size_t length,
                                          unsigned int flags);

namespace {
constexpr size_t COPY_PIECE = 4096;
// A file system that clones: the kernel's copy is worth taking there.
constexpr long CLONING_FILE_SYSTEM = 0x58465342;

std::atomic<bool> called_once{false};

// The size cut_at_copy asks for, or -1 for the page of the copy's start.
off64_t size_asked() {
    std::FILE* const asked = std::fopen("cut_at_copy", "r");
    long long size = -1;
    if (asked != nullptr) {
        if (std::fscanf(asked, "%lld", &size) != 1)
            size = -1;
        std::fclose(asked);
    }
    return size;
}

// The input cut to size, found by its name: it is open for reading only.
void cut_input(int descriptor, off64_t size) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/thread-self/fd/%d", descriptor);
    char path[4096];
    const ssize_t length = readlink(link, path, sizeof path - 1);
    if (length <= 0)
        return;
    path[length] = '\0';
    if (truncate(path, size) != 0)
        std::perror("truncate");
}
} // namespace

extern "C" int __wrap_fstatfs(int descriptor, struct statfs* into) {
    const int result = __real_fstatfs(descriptor, into);
    if (result == 0)
        into->f_type = CLONING_FILE_SYSTEM;
    return result;
}

extern "C" ssize_t __wrap_copy_file_range(int input, off64_t* input_offset, int output,
                                          off64_t* output_offset, size_t length,
                                          unsigned int flags) {
    const int saved = errno;
    if (!called_once.exchange(true)) {
        const int marker = open("copied_by_kernel", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (marker >= 0)
            close(marker);
        if (access("cut_at_copy", F_OK) == 0 && input_offset != nullptr) {
            const off64_t size = size_asked();
            cut_input(input, size >= 0 ? size : *input_offset / 4096 * 4096);
        }
    }
    errno = saved;
    return __real_copy_file_range(input, input_offset, output, output_offset,
                                  length < COPY_PIECE ? length : COPY_PIECE, flags);
}
