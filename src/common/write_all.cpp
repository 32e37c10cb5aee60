/*
 * Repeats write(2) from the first unwritten byte until none remain; size 0 succeeds without a
 * call.
 */
#include "common/write_all.h"

#include <cerrno>
#include <unistd.h>

bool write_all(int descriptor, const void* bytes, std::size_t size) {
    const char* at = static_cast<const char*>(bytes);
    while (size > 0) {
        const ssize_t written = ::write(descriptor, at, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // Zero fails too: retrying without progress could loop forever.
        if (written <= 0) {
            return false;
        }
        at += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}
