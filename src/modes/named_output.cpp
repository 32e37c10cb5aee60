#include "common/exit.h"
#include "common/interrupt_state.h"
#include "engine/dispatch.h"
#include "modes/modes.h"
#include "modes/output_file.h"
#include "modes/record_streams.h"
#include "modes/streams.h"
#include "modes/summary.h"

#include <sys/stat.h>

void replace_to_output(const Job& job) {
    FILE* const messages = stdout;
    const char* input_name = job.files[0];
    const char* output_name = job.files[1];
    Scan scan = make_scan(job, stream_sink(messages));
    restart_scan(scan, input_name);

    if (!is_regular_file(messages, input_name)) {
        exit_program(1);
    }
    scan.input = std::fopen(input_name, "rb");
    if (scan.input == nullptr) {
        fatal("error, unable to open input file '%s'", input_name);
    }
    struct stat output_st;
    bool output_exists = stat(output_name, &output_st) == 0;
    if (!job.settings.force_overwrite && output_exists) {
        fatal("error, output file '%s' already exists. Use the 'f' option to force overwrite",
              output_name);
    }
    struct stat input_st;
    if (output_exists && fstat(fileno(scan.input), &input_st) == 0 &&
        input_st.st_dev == output_st.st_dev && input_st.st_ino == output_st.st_ino) {
        // Opening it for writing would empty the input before it is read.
        fatal("error, output file '%s' is the input file", output_name);
    }

    // Named before the open: an interrupt during the open must still find it.
    interrupt_state.pending_output_name.store(output_name);
    scan.output = open_output(output_name, !job.settings.force_overwrite, 0666);
    if (scan.output == nullptr) {
        fatal("error, unable to open output file '%s' ", output_name);
    }
    const bool output_regular = stream_is_regular(scan.output);
    if (!output_regular) {
        // A device or FIFO is written to but never removed, not even on interrupt.
        interrupt_state.pending_output_name.store(nullptr);
    }
    set_stream_buffers(scan, messages);

    std::int64_t count =
        replace_stream(scan, job.tables, job.patterns.replace_buffer, job.patterns.replace_length);
    count = close_streams(scan, count);

    begin_commit();
    if (count < 0) {
        print_message(messages, "brepl: error in writing file '%s' - cleaning up\n", output_name);
        abandon_output(output_name, output_regular);
    }
    if (scan.read_failed) {
        // A copy cut short by a read error must not stand as the result.
        print_message(messages, "brepl: error reading input file '%s' - cleaning up\n", input_name);
        abandon_output(output_name, output_regular);
    }
    if (count == 0) {
        discard_output(output_name, output_regular);
    } else {
        print_replace_summary(messages, input_name, count);
    }
    end_commit();
}
