/*
 * Replaces from one named file into another through a single Scan. The input is opened and
 * identified before the output is touched, so a run refused by the checks in between leaves an
 * existing output as it was. The count of the replacement then passes through the close to the
 * commit.
 */
#include "common/exit.h"
#include "common/open_file.h"
#include "common/progress.h"
#include "engine/dispatch.h"
#include "modes/destination.h"
#include "modes/modes.h"
#include "modes/record_streams.h"
#include "modes/streams.h"

#include <fcntl.h>
#include <sys/stat.h>

// job.files must hold at least two names, input first. Records and messages share stdout.
void replace_to_output(const Job& job) {
    FILE* const messages = stdout;
    const char* input_name = job.files[0];
    const char* output_name = job.files[1];
    Scan scan = make_scan(job, stream_sink(messages));
    restart_scan(scan, input_name);

    if (!admit_input(messages, input_name)) {
        exit_program(1);
    }
    scan.input = open_file(input_name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (scan.input < 0) {
        fatal("error, unable to open input file '%s'", input_name);
    }
    struct stat input_st;
    // Taken from the open descriptor, so the comparisons below concern the file really being read,
    // even if its name has since been moved.
    if (fstat(scan.input, &input_st) != 0) {
        fatal("error, unable to open input file '%s'", input_name);
    }
    bool output_exists = false;
    // Also fills output_exists, so it comes before both checks. Without force, naming the input as
    // output is reported as "already exists".
    const bool same = names_same_file(output_name, input_st, &output_exists);
    if (!job.settings.force_overwrite && output_exists) {
        fatal("error, output file '%s' already exists. Use the 'f' option to force overwrite",
              output_name);
    }
    if (same) {
        // Opening it for writing would empty the input before it is read.
        fatal("error, output file '%s' is the input file", output_name);
    }

    Destination output;
    // Only the forced open may meet an existing file, so it gets input_st to compare again.
    const OpenOutcome opened = job.settings.force_overwrite
                                   ? open_destination(output, output_name, 0666, input_st)
                                   : create_destination(output, output_name, 0666);
    if (opened == OpenOutcome::same_as_input) {
        fatal("error, output file '%s' is the input file", output_name);
    }
    if (opened != OpenOutcome::opened) {
        fatal("error, unable to open output file '%s' ", output_name);
    }
    scan.output = output.stream;
    // Holes are seeked over only in a regular file this run created or
    // emptied, never in a device or a FIFO given as the output.
    scan.owned_output = output.regular;
    set_stream_buffers(scan, messages);

    std::int64_t count =
        replace_stream(scan, job.tables, job.patterns.replace_buffer, job.patterns.replace_length);
    progress_file_done(scan.progress, count);
    // The close may change the count, so the commit must get the returned one.
    count = close_destination(scan, output, count, false);
    commit_destination(messages, output, count, scan.read_failed, input_name, nullptr);
}
