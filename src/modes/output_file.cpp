/*
 * Opens output files, removes those that must not stand, and copies ownership and permissions. The
 * removal functions build on each other: remove_output reports a failure, discard_output makes it
 * fatal, abandon_output then ends the run.
 */
#include "modes/output_file.h"

#include "common/exit.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

FILE* open_output(const char* path, bool exclusive, mode_t mode) {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
    int fd;
    // A signal can interrupt an open that blocks, as on a FIFO without a reader, so EINTR means
    // try again.
    do {
        fd = open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return nullptr;
    }
    FILE* stream = fdopen(fd, "wb");
    if (stream == nullptr) {
        close(fd);
    }
    return stream;
}

bool stream_is_regular(FILE* stream) {
    struct stat st;
    // A failed fstat counts as not regular, so the file is left alone.
    return fstat(fileno(stream), &st) == 0 && S_ISREG(st.st_mode);
}

bool remove_output(const char* path, bool is_regular) {
    if (!is_regular) {
        return true;
    }
    return std::remove(path) == 0;
}

void discard_output(const char* path, bool is_regular) {
    if (!remove_output(path, is_regular)) {
        fatal("error, unable to remove output file '%s'", path);
    }
}

void abandon_output(const char* path, bool is_regular) {
    discard_output(path, is_regular);
    exit_program(1);
}

void copy_owner_and_mode(FILE* output, FILE* input) {
    struct stat st;
    if (fstat(fileno(input), &st) != 0) {
        return;
    }
    // The mask below drops the file type: 0100644 becomes 0644.
    int fd = fileno(output);
    // Only root, or an owner keeping its own uid, may do this; a file that
    // cannot keep its owner still keeps its permission bits.
    (void)!fchown(fd, st.st_uid, st.st_gid);
    (void)!fchmod(fd, st.st_mode & 07777);
}
