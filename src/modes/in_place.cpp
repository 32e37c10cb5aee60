#include "common/exit.h"
#include "engine/replace.h"
#include "modes/destination.h"
#include "modes/modes.h"
#include "modes/streams.h"
#include "modes/temp_name.h"

#include <string>

namespace {
constexpr const char* TEMP_PREFIX = "brp_";

// Creates the temporary file beside the input under the first free name.
// Another run in the same directory may take a name between the look and
// the creation; the next name is then tried, within the same budget.
void create_temp_file(Destination& output, const char* input_name) {
    const std::string directory = directory_prefix(input_name);
    const char* temp_name = make_temp_name(temp_name_state, directory.c_str(), TEMP_PREFIX);
    for (;;) {
        if (temp_name == nullptr) {
            fatal("error, unable to create a temporary file name");
        }
        // Private until the commit, which gives it the input's permissions.
        switch (create_destination(output, temp_name, 0600)) {
        case OpenOutcome::opened:
            return;
        case OpenOutcome::name_taken:
            temp_name = next_temp_name(temp_name_state);
            break;
        default:
            fatal("error, unable to open output file '%s' ", temp_name);
        }
    }
}
} // namespace

void replace_in_place() {
    ScanContext& context = scan_context;
    while (*context.file_list != nullptr) {
        context.file_name = *context.file_list++;
        if (!open_admitted_input(context)) {
            continue;
        }
        Destination output;
        create_temp_file(output, context.file_name);
        context.output = output.stream;
        set_stream_buffers(context);

        std::int64_t count = replace_stream(context, search_tables, patterns.replace_buffer,
                                            patterns.replace_length);
        finish_destination(context, output, count, context.file_name);
    }
}
