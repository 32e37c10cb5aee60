/*
 * Repeats open only after EINTR; any other failure returns with errno intact.
 */
#include "common/open_file.h"

#include <cerrno>
#include <fcntl.h>

int open_file(const char* path, int flags, mode_t mode) {
    int fd;
    do {
        fd = open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}
