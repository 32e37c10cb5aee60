/*
 * Takes one input file from its name to an open descriptor and, after the scan, closes what the
 * scan holds. start_file_scan readies the scan and passes it to open_admitted_input, which checks
 * the path with stat before opening it; close_streams ends the file and may turn its count into
 * -1. The FILE* overloads wrap their stream in a FileOutput to share the same code.
 */
#include "modes/streams.h"

#include "common/exit.h"
#include "common/open_file.h"
#include "engine/dispatch.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool admit_input(FileOutput& messages, const char* path, std::int64_t* size, bool* holes) {
    struct stat st;
    if (stat(path, &st) != 0) {
        output_message(messages, "brepl: unable to open input file '%s'\n", path);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        output_message(messages, "brepl: warning, not a regular file '%s'\n", path);
        return false;
    }
    // Written on success alone: a refused path leaves the caller's values untouched.
    if (size != nullptr) {
        *size = st.st_size;
    }
    if (holes != nullptr) {
        *holes = may_have_holes(st);
    }
    return true;
}

bool admit_input(FILE* messages, const char* path) {
    FileOutput output = direct_output(messages, {});
    return admit_input(output, path);
}

bool out_of_descriptors(int error) {
    return error == EMFILE || error == ENFILE;
}

namespace {
// Reads errno, so nothing that may change it can run between the failed open and this call. EMFILE
// gives out_of_descriptors when others_hold is true, but a message and skipped when it is false.
Admission failed_open(const Scan& scan, FileOutput& messages, bool others_hold) {
    // The kernel's memory for an open is what the other files in hand may
    // hold too.
    if (others_hold && (out_of_descriptors(errno) || errno == ENOMEM)) {
        return Admission::out_of_descriptors;
    }
    output_message(messages, "brepl: unable to open input file '%s'\n", scan.file_name);
    return Admission::skipped;
}
} // namespace

Admission open_admitted_input(Scan& scan, FileOutput& messages, bool others_hold) {
    if (!admit_input(messages, scan.file_name, &scan.admitted_size, &scan.admitted_holes)) {
        return Admission::skipped;
    }
    const int fd = open_file(scan.file_name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return failed_open(scan, messages, others_hold);
    }
    scan.input = fd;
    return Admission::opened;
}

Admission start_file_scan(Scan& scan, const char* name, const ProgressHook& progress,
                          FileOutput& output, bool others_hold) {
    restart_scan(scan, name);
    scan.progress = progress;
    scan.sink = output_sink(output);
    return open_admitted_input(scan, output, others_hold);
}

void set_stream_buffers(Scan& scan, FileOutput& messages) {
    // setvbuf has to precede any other operation on the stream.
    if (scan.output != nullptr &&
        std::setvbuf(scan.output, nullptr, _IOFBF, STREAM_BUFFER_SIZE) != 0) {
        output_message(messages, "warning, unable to set up buffering for output file\n");
    }
}

void set_stream_buffers(Scan& scan, FILE* messages) {
    FileOutput output = direct_output(messages, {});
    set_stream_buffers(scan, output);
}

std::int64_t close_streams(Scan& scan, std::int64_t count) {
    if (scan.input >= 0) {
        close(scan.input);
        // Keeps a second call from closing a number since reused for another file.
        scan.input = -1;
    }
    // fclose writes the last buffered bytes, so a full disk may show up only here: a count of 5
    // then becomes -1. The stream is gone even on failure, hence the pointer is cleared either
    // way.
    if (scan.output != nullptr && std::fclose(scan.output) != 0) {
        count = -1;
    }
    scan.output = nullptr;
    return count;
}
