#include "common/exit.h"
#include "common/interrupt_state.h"
#include "engine/replace.h"
#include "modes/modes.h"
#include "modes/output_file.h"
#include "modes/record_streams.h"
#include "modes/streams.h"
#include "modes/temp_name.h"

#include <cstdio>
#include <string>

namespace {
constexpr const char* TEMP_PREFIX = "brp_";
} // namespace

void replace_in_place() {
    ScanContext& context = scan_context;
    context.sink = stream_sink(context.messages);
    while (*context.file_list != nullptr) {
        context.file_name = *context.file_list++;
        if (!open_admitted_input(context)) {
            continue;
        }
        const std::string directory = directory_prefix(context.file_name);
        const char* temp_name = make_temp_name(temp_name_state, directory.c_str(), TEMP_PREFIX);
        if (temp_name == nullptr) {
            fatal("error, unable to create a temporary file name");
        }

        // Named before it exists, so that an interrupt during the creation
        // still removes it. Created exclusively and private: its final
        // permissions are the input's, given just before the commit.
        interrupt_state.pending_output_name.store(temp_name);
        context.output = open_output(temp_name, true, 0600);
        if (context.output == nullptr) {
            fatal("error, unable to open output file '%s' ", temp_name);
        }
        set_stream_buffers(context);

        std::int64_t count = replace_stream(context, search_tables, patterns.replace_buffer,
                                            patterns.replace_length);
        if (count > 0 && !context.read_failed) {
            copy_owner_and_mode(context.output, context.input);
        }
        count = close_streams(context, count);

        begin_commit();
        if (count < 0) {
            print_message(context.messages, "brepl: error in writing file '%s' - cleaning up\n",
                          temp_name);
            abandon_output(temp_name, true);
        }
        if (context.read_failed) {
            // Committing now would put a shortened copy in the input's place.
            print_message(context.messages, "brepl: error reading input file '%s' - cleaning up\n",
                          context.file_name);
            abandon_output(temp_name, true);
        }
        if (count == 0) {
            discard_output(temp_name, true);
        } else {
            // One rename over the input: at every instant the input's name
            // holds either the old content or the new, never neither.
            if (std::rename(temp_name, context.file_name) != 0) {
                std::remove(temp_name);
                fatal("error, unable to rename file '%s' to '%s'", temp_name, context.file_name);
            }
            print_replace_summary(context.messages, context.file_name, count);
        }
        end_commit();
    }
}
