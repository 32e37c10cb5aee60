#include "common/exit.h"
#include "engine/replace.h"
#include "modes/destination.h"
#include "modes/modes.h"
#include "modes/streams.h"

#include <sys/stat.h>

void replace_to_output() {
    ScanContext& context = scan_context;
    context.messages = stdout;
    const char* input_name = context.file_list[0];
    const char* output_name = context.file_list[1];
    context.file_name = input_name;

    if (!is_regular_file(context, input_name)) {
        exit_program(1);
    }
    context.input = std::fopen(input_name, "rb");
    if (context.input == nullptr) {
        fatal("error, unable to open input file '%s'", input_name);
    }
    struct stat input_st;
    if (fstat(fileno(context.input), &input_st) != 0) {
        fatal("error, unable to open input file '%s'", input_name);
    }
    bool output_exists = false;
    const bool same = names_same_file(output_name, input_st, &output_exists);
    if (!settings.force_overwrite && output_exists) {
        fatal("error, output file '%s' already exists. Use the 'f' option to force overwrite",
              output_name);
    }
    if (same) {
        // Opening it for writing would empty the input before it is read.
        fatal("error, output file '%s' is the input file", output_name);
    }

    Destination output;
    const OpenOutcome opened = settings.force_overwrite
                                   ? open_destination(output, output_name, 0666, input_st)
                                   : create_destination(output, output_name, 0666);
    if (opened == OpenOutcome::same_as_input) {
        fatal("error, output file '%s' is the input file", output_name);
    }
    if (opened != OpenOutcome::opened) {
        fatal("error, unable to open output file '%s' ", output_name);
    }
    context.output = output.stream;
    set_stream_buffers(context);

    std::int64_t count =
        replace_stream(context, search_tables, patterns.replace_buffer, patterns.replace_length);
    finish_destination(context, output, count, nullptr);
}
