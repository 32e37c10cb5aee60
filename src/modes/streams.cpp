#include "modes/streams.h"

#include "common/exit.h"
#include "common/interrupt_state.h"
#include "common/progress.h"
#include "modes/interrupt.h"
#include "modes/modes.h"

#include <cstdio>

bool open_admitted_input(ScanContext& context) {
    progress_next_file(context.file_name);
    if (!is_regular_file(context, context.file_name)) {
        return false;
    }
    context.input = std::fopen(context.file_name, "rb");
    if (context.input == nullptr) {
        print_message(context.messages, "brepl: unable to open input file '%s'\n",
                      context.file_name);
        return false;
    }
    return true;
}

void set_stream_buffers(ScanContext& context) {
    if (std::setvbuf(context.input, nullptr, _IOFBF, STREAM_BUFFER_SIZE) != 0) {
        print_message(context.messages, "warning, unable to set up buffering for input file\n");
    }
    if (context.output != nullptr &&
        std::setvbuf(context.output, nullptr, _IOFBF, STREAM_BUFFER_SIZE) != 0) {
        print_message(context.messages, "warning, unable to set up buffering for output file\n");
    }
}

std::int64_t close_streams(ScanContext& context, std::int64_t count) {
    progress_file_done(count);
    std::fclose(context.input);
    if (context.output != nullptr && std::fclose(context.output) != 0) {
        count = -1;
    }
    context.input = context.output = nullptr;
    return count;
}

void begin_commit() {
    interrupt_state.commit_in_progress.store(1);
    commit_started();
}

void end_commit() {
    // The name first: once the flag is clear, an interrupt must find nothing
    // left to remove.
    interrupt_state.pending_output_name.store(nullptr);
    interrupt_state.commit_in_progress.store(0);
}
