/*
 * Reads input by descriptor into a window whose kept bytes end at a fixed address. Fills and
 * slides must alternate: each fill lands at base, so a second one without a slide would overwrite
 * the first.
 */
#include "engine/io/raw_io.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

void start_window(InputWindow& window, std::uint8_t* buffer) {
    window.base = buffer + FAST_KEEP_SIZE;
    window.begin = window.base;
    window.held_offset = 0;
    window.held = 0;
}

std::size_t fill_window(InputWindow& window, int descriptor, std::size_t read_size, bool* failed) {
    const std::size_t got = read_some(descriptor, window.base, read_size, failed);
    window.held += got;
    return got;
}

void slide_window(InputWindow& window, std::int64_t offset) {
    const auto settled = static_cast<std::size_t>(offset - window.held_offset);
    window.held -= settled;
    // Old and new places may overlap, hence memmove. With 1000 bytes held from offset 0, sliding
    // to 900 leaves 100 at base - 100. The offset must lie within the held range.
    std::memmove(window.base - window.held, window.begin + settled, window.held);
    window.begin = window.base - window.held;
    window.held_offset = offset;
}

int raw_output_descriptor(FILE* output) {
    const int descriptor = fileno(output);
    if (descriptor < 0 || std::fflush(output) != 0)
        return -1;
    return descriptor;
}

bool input_may_wait(int descriptor) {
    struct stat st;
    return descriptor >= 0 && (fstat(descriptor, &st) != 0 || !S_ISREG(st.st_mode));
}

std::size_t read_some(int descriptor, std::uint8_t* into, std::size_t size, bool* failed) {
    for (;;) {
        const ssize_t got = ::read(descriptor, into, size);
        if (got >= 0)
            return static_cast<std::size_t>(got);
        // An interrupted read has transferred nothing, so repeating it loses no input.
        if (errno != EINTR) {
            *failed = true;
            return 0;
        }
    }
}
