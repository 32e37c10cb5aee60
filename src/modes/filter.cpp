#include "common/exit.h"
#include "engine/replace.h"
#include "engine/search_tables.h"
#include "modes/modes.h"

#include <sys/stat.h>
#include <unistd.h>

void filter_stream() {
    ScanContext& context = scan_context;
    context.file_name = "stdin";
    context.messages = stderr;
    if (isatty(STDIN_FILENO)) {
        fatal("error, input from tty is not supported under MSDOS");
    }
    // Reading a file while appending to it would never reach its end.
    struct stat in;
    struct stat out;
    if (fstat(STDIN_FILENO, &in) == 0 && fstat(STDOUT_FILENO, &out) == 0 && S_ISREG(in.st_mode) &&
        S_ISREG(out.st_mode) && in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
        fatal("error, stdout is the same file as stdin");
    }
    // Standard streams are byte streams here; there is no text mode to leave.
    context.input = stdin;
    context.output = stdout;

    if (!settings.replace_mode) {
        std::int64_t count = scan_stream(context, search_tables);
        if (context.read_failed) {
            fatal("error reading stdin");
        }
        print_match_summary(context.messages, context.file_name, count);
        return;
    }
    std::int64_t count =
        replace_stream(context, search_tables, patterns.replace_buffer, patterns.replace_length);
    // The data must have reached standard output before the summary goes to
    // standard error; a failure of that last flush is a failed write too.
    if (count < 0 || std::fflush(stdout) != 0 || std::ferror(stdout)) {
        fatal("error in writing file to stdout\n");
    }
    if (context.read_failed) {
        fatal("error reading stdin");
    }
    print_replace_summary(context.messages, context.file_name, count);
}
