#include "engine/io/raw_io.h"

#include "common/write_all.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Stretches at least this long are written from where they are, not copied.
// Chosen by reasoning, not measured on its own: at a quarter of the gathered
// buffer the extra write call costs little next to the copy it saves, and
// short stretches (text between dense matches) still gather.
constexpr std::size_t DIRECT_WRITE_SIZE = 64 * 1024;

} // namespace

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
        if (errno != EINTR) {
            *failed = true;
            return 0;
        }
    }
}

void start_writer(FastWriter& writer, std::uint8_t* buffer, int descriptor) {
    writer.descriptor = descriptor;
    writer.buffer = buffer;
    writer.used = 0;
    writer.failed = false;
}

bool flush_writer(FastWriter& writer) {
    if (!writer.failed && writer.used > 0)
        writer.failed = !write_all(writer.descriptor, writer.buffer, writer.used);
    writer.used = 0;
    return !writer.failed;
}

bool put_bytes_slow(FastWriter& writer, const std::uint8_t* bytes, std::size_t size) {
    if (writer.failed)
        return false;
    if (size >= DIRECT_WRITE_SIZE) {
        if (!flush_writer(writer))
            return false;
        writer.failed = !write_all(writer.descriptor, bytes, size);
        return !writer.failed;
    }
    if (writer.used + size > FAST_WRITE_SIZE && !flush_writer(writer))
        return false;
    std::memcpy(writer.buffer + writer.used, bytes, size);
    writer.used += size;
    return true;
}
