#include "common/exit.h"
#include "engine/dispatch.h"
#include "modes/modes.h"
#include "modes/record_streams.h"
#include "modes/summary.h"

#include <sys/stat.h>
#include <unistd.h>

void filter_stream(const Job& job) {
    FILE* const messages = stderr;
    Scan scan = make_scan(job, stream_sink_after_stdout(messages));
    restart_scan(scan, "stdin");
    if (isatty(STDIN_FILENO)) {
        fatal("error, input from tty is not supported under MSDOS");
    }
    // Standard streams are byte streams here; there is no text mode to leave.
    scan.input = STDIN_FILENO;
    scan.output = stdout;

    if (!job.settings.replace_mode) {
        std::int64_t count = scan_stream(scan, job.tables);
        if (scan.read_failed) {
            fatal("error reading stdin");
        }
        print_match_summary(messages, scan.file_name, count);
        return;
    }
    // Reading a file while appending to it would never reach its end. A
    // search writes nothing to standard output and may read it freely.
    struct stat in;
    struct stat out;
    if (fstat(STDIN_FILENO, &in) == 0 && fstat(STDOUT_FILENO, &out) == 0 && S_ISREG(in.st_mode) &&
        S_ISREG(out.st_mode) && in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
        fatal("error, stdout is the same file as stdin");
    }
    std::int64_t count =
        replace_stream(scan, job.tables, job.patterns.replace_buffer, job.patterns.replace_length);
    // The data must have reached standard output before the summary goes to
    // standard error; a failure of that last flush is a failed write too.
    if (count < 0 || std::fflush(stdout) != 0 || std::ferror(stdout)) {
        fatal("error in writing file to stdout\n");
    }
    if (scan.read_failed) {
        fatal("error reading stdin");
    }
    print_replace_summary(messages, scan.file_name, count);
}
